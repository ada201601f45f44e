// The native side of page calls: the table of the ten host commands and their dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/runtime.h"

namespace qnl {

// Answers one call exactly once: ok with the result value, or not ok with the rejection
// value (a Error object, or a text for argument errors).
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
  // With a `gate`, ingest commands first wait for it.
  CommandBridge(Runtime& runtime, Dispatch dispatch, BackendGate gate = nullptr);

  // Runs `command` with `args` (a JSON object). Returns false, answering nothing, when
  // the name is not one of the host's commands. Synchronous commands answer before
  // returning; ingest commands answer later through `dispatch`. ingest_documents answers
  // read_error "PATH: not chosen in the file dialog", reading nothing, when `allow_document`
  // refuses one of its paths.
  bool handle(std::string_view command, const OrderedJson& args, Responder respond,
              DocumentPathCheck allow_document = {});

 private:
  void start_ingest(const std::string& command, std::string user_id, std::optional<uint64_t> limit,
                    std::vector<std::string> paths, std::function<void(Result<IngestReport>)> done);

  Runtime& runtime_;
  Dispatch dispatch_;
  BackendGate gate_;
};

// The host information record of `app_info`.
OrderedJson app_info();

}  // namespace qnl
