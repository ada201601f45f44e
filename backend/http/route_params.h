// Reading and validating the ids in a request path.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace qnl::backend {

// The user id of match group `group`, or nullopt after answering 400 when it is not a valid
// user id.
std::optional<std::string> user_param(const httplib::Request& req, httplib::Response& res,
                                      size_t group = 1);

// The run id of match group `group`, or nullopt after answering 404 (no such run can exist).
std::optional<std::string> job_param(const httplib::Request& req, httplib::Response& res,
                                     size_t group);

// Whether `kind` is a source kind the service stores and deletes: 1 to 64 characters of
// A-Z a-z 0-9 - _ . (what item batches must name; a path segment can always carry it).
bool is_source_kind(std::string_view kind);

// The allowed form of a kind, for error messages.
inline constexpr const char* kSourceKindForm = "1 to 64 characters of A-Z a-z 0-9 - _ .";

}  // namespace qnl::backend
