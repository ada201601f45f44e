// The wire form of page calls: the message a page posts and the answer it gets back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace qnl::shell {

// One page call: a command name and its arguments (any JSON value; pages send objects).
struct BridgeCall {
  std::string command;
  OrderedJson args;
};

// Decodes the JSON text {"command": text, "args": value} that the injected script posts.
// A missing "args" is an empty object. Nothing when the text is not such an object.
std::optional<BridgeCall> decode_bridge_call(std::string_view message);

// The answer text {"ok": bool, "value": value}; the injected script resolves the page's
// promise with the value or rejects it with the value itself. Text that is not valid UTF-8
// is replaced rather than failing the answer.
std::string encode_bridge_answer(bool ok, const OrderedJson& value);

// The shell's own rejection for a name that is neither a host command nor a built-in.
std::string command_not_found(std::string_view command);

// The shell's own rejection for a built-in that the allow-list does not grant.
std::string command_not_allowed(std::string_view command);

}  // namespace qnl::shell
