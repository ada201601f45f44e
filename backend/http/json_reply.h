// Writing JSON answers and JSON errors.
#pragma once

#include <httplib.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qnl::backend {

// Sets `status` and the body to the compact JSON text of `body`.
void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// Sets `status` and {"error": message} plus the fields of `extra`.
void reply_error(httplib::Response& res, int status, std::string_view message,
                 const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// A storage or other internal failure: 500 with the error's message (it names no user text).
void reply_internal(httplib::Response& res, const Error& error);

}  // namespace qnl::backend
