// The script injected at document start into the top frame of host pages.
#pragma once

namespace qnl::shell {

// The name of the script message handler that carries page calls.
inline constexpr const char* kMessageHandlerName = "qnlHost";

// Defines window.__QNL_HOST__ = { invoke(command, args) }: the promise resolves with the
// command's result or rejects with its error value (a Error object or a text).
extern const char* const kBridgeScript;

}  // namespace qnl::shell
