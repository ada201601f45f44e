/*
 * Converts between JSON text and the calls and answers of a page, and words the two rejections for
 * commands.
 */
#include "shell/gtk/bridge_protocol.h"

namespace qnl::shell {

std::optional<BridgeCall> decode_bridge_call(std::string_view message) {
  // With exceptions off, malformed text gives a discarded value, which the next line turns into
  // nullopt.
  OrderedJson parsed = OrderedJson::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) return std::nullopt;
  BridgeCall call{command->get<std::string>(), OrderedJson::object()};
  if (auto args = parsed.find("args"); args != parsed.end()) call.args = std::move(*args);
  return call;
}

std::string encode_bridge_answer(bool ok, const OrderedJson& value) {
  OrderedJson answer = OrderedJson::object();
  answer["ok"] = ok;
  answer["value"] = value;
  // An indent of -1 keeps the answer on one line; the default error handler would throw on invalid
  // UTF-8.
  return answer.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command) {
  return "command " + std::string(command) + " not allowed";
}

}  // namespace qnl::shell
