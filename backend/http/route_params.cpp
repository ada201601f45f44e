/*
 * Pulls ids out of a route's regex match and checks their form before a handler uses them. On a
 * bad id the error is already in `res`, so the caller only has to return.
 */
#include "http/route_params.h"

#include <algorithm>

#include "http/access_policy.h"
#include "http/item_batch.h"
#include "http/json_reply.h"

namespace qnl::backend {

std::optional<std::string> user_param(const httplib::Request& req, httplib::Response& res,
                                      size_t group) {
  // A group the match lacks becomes an empty id, which the check below turns away like a malformed
  // one.
  std::string id = req.matches.size() > group ? req.matches[group].str() : std::string();
  if (!is_valid_user_id(id)) {
    reply_error(res, 400,
                "invalid user id: use 1 to 128 characters of A-Z a-z 0-9 - _ . @ + ~, not starting "
                "with a dot");
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> job_param(const httplib::Request& req, httplib::Response& res,
                                     size_t group) {
  std::string id = req.matches.size() > group ? req.matches[group].str() : std::string();
  if (!is_valid_job_id(id)) {
    // Same answer as run_or_reply gives for an unknown run, so callers see one kind of failure.
    reply_error(res, 404, "no such run");
    return std::nullopt;
  }
  return id;
}

bool is_source_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > kMaxKindBytes) return false;
  return std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace qnl::backend
