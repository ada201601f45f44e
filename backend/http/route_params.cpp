/*
 * Takes one capture group of the matched route as an id and checks it; on failure it writes the
 * complete error answer, leaving the caller only to return.
 */
#include "http/route_params.h"

#include "http/access_policy.h"
#include "http/json_reply.h"

namespace qnl::backend {

std::optional<std::string> user_param(const httplib::Request& req, httplib::Response& res,
                                      size_t group) {
  // A group the route does not have reads as empty text and goes through the same check.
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
    reply_error(res, 404, "no such run");
    return std::nullopt;
  }
  return id;
}

}  // namespace qnl::backend
