// The host commands the pages call, one row each. Start here to follow a command: its row names
// its argument decoder and handler; a source's command continues in the sources table.
#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "core/environment.h"
#include "core/ingest_pipeline.h"
#include "core/records.h"
#include "core/runtime.h"
#include "core/source_row.h"

namespace qnl {

// Decodes the page's `args` for `command` into `request`. Fails (internal) with the argument
// error text, which the page gets as a plain string.
using ArgumentDecoder = Status (*)(std::string_view command, const OrderedJson& args,
                                   IngestRequest& request);

// What a handler works with: the runtime, the world it reads, and the sources-table row of
// the command (null for a command of no source).
struct CommandContext {
  Runtime& runtime;
  const Environment& env;
  const SourceRow* source;
};

// Runs on the calling thread and answers before handle() returns: the value, or an error
// whose text alone reaches the page.
using AnswerAtOnce = Result<OrderedJson> (*)(const CommandContext& context);
// Called once on a runtime thread with the answer value or the error.
using CommandDone = std::function<void(Result<OrderedJson>)>;
// Runs in a task on the runtime once the arguments decoded; calls `done` exactly once.
using RunOnRuntime = void (*)(const CommandContext& context, IngestRequest request,
                              CommandDone done);

struct CommandRow {
  std::string_view name;
  ArgumentDecoder decode;  // null: the arguments are not read
  std::variant<AnswerAtOnce, RunOnRuntime> handler;
  bool needs_backend = true;  // false: a runtime command that reads only local files
};

// The row of `name` (exact match); null for any other name.
const CommandRow* find_command(std::string_view name);

// The host information record of `app_info`.
OrderedJson app_info(const Environment& env = system_environment());

}  // namespace qnl
