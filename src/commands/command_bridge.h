// The native side of page calls: looks a command up in the command table and runs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/records.h"
#include "core/runtime.h"

namespace qnl {

// Answers one call exactly once: ok with the result value, or not ok with the rejection
// value (an Error object, or a text for argument errors).
using Responder = std::function<void(bool ok, OrderedJson value)>;

// Runs a closure on the thread that owns the responders (the UI thread in a window).
using Dispatch = std::function<void(std::function<void()>)>;

// Called on a runtime thread before a command that needs the backend; returns once one
// answers, or the error to answer the command with.
using BackendGate = std::function<Status()>;
// Whether ingest_documents may read `path`; called on a runtime thread. The shell decides
// (a window admits only what its file dialog returned); without one every path is admitted.
using DocumentPathCheck = std::function<bool(const std::string& path)>;

class CommandBridge {
 public:
  // With a `gate`, commands that run on the runtime first wait for it. Sources read `env`,
  // which must outlive the bridge and every task it started.
  CommandBridge(Runtime& runtime, Dispatch dispatch, BackendGate gate = nullptr,
                const Environment& env = system_environment());

  // Runs `command` with `args` (a JSON object). Returns false, answering nothing, when
  // the name is not in the command table. Commands that answer at once do so before
  // returning; the others answer later through `dispatch`, in this order of checks:
  // arguments, `allow_document` for each path (a refused one answers read_error
  // "PATH: not chosen in the file dialog", reading nothing), the gate (unless the row
  // needs no backend), then the handler.
  bool handle(std::string_view command, const OrderedJson& args, Responder respond,
              DocumentPathCheck allow_document = {});

 private:
  Runtime& runtime_;
  Dispatch dispatch_;
  BackendGate gate_;
  const Environment& env_;
};

}  // namespace qnl
