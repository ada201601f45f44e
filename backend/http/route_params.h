// Reading and validating the ids in a request path.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

namespace qnl::backend {

// The user id of match group `group`, or nullopt after answering 400 when it is not a valid
// user id.
std::optional<std::string> user_param(const httplib::Request& req, httplib::Response& res,
                                      size_t group = 1);

// The run id of match group `group`, or nullopt after answering 404 (no such run can exist).
std::optional<std::string> job_param(const httplib::Request& req, httplib::Response& res,
                                     size_t group);

}  // namespace qnl::backend
