/*
 * Builds JSON answers: the error helpers shape a body and hand it to reply_json, which does the
 * serializing.
 */
#include "http/json_reply.h"

#include <iostream>

namespace qnl::backend {

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // Bytes that are not valid UTF-8 become U+FFFD; with the default handler dump() would throw
  // here.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void reply_error(httplib::Response& res, int status, std::string_view message,
                 const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json body = {{"error", message}};
  for (const auto& [key, value] : extra.items()) body[key] = value;
  reply_json(res, status, body);
}

void reply_internal(httplib::Response& res, const Error& error) {
  std::cerr << "qnl-backend: " << error.message << '\n';
  reply_error(res, 500, error.message);
}

}  // namespace qnl::backend
