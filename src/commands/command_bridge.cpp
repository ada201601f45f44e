#include "commands/command_bridge.h"

#include <utility>
#include <variant>

#include "commands/command_table.h"
#include "commands/source_table.h"

namespace qnl {

CommandBridge::CommandBridge(Runtime& runtime, Dispatch dispatch, BackendGate gate,
                             const Environment& env)
    : runtime_(runtime), dispatch_(std::move(dispatch)), gate_(std::move(gate)), env_(env) {}

bool CommandBridge::handle(std::string_view command, const OrderedJson& args, Responder respond,
                           DocumentPathCheck allow_document) {
  const CommandRow* row = find_command(command);
  if (row == nullptr) return false;
  const CommandContext context{runtime_, env_, find_source_by_command(row->name)};

  if (const auto* answer = std::get_if<AnswerAtOnce>(&row->handler)) {
    Result<OrderedJson> value = (*answer)(context);
    if (value) {
      respond(true, std::move(value).value());
    } else {
      respond(false, value.error().message);
    }
    return true;
  }

  // The answer goes back through dispatch, to the thread that owns `respond`.
  auto reply = [dispatch = dispatch_, respond = std::move(respond)](bool ok, OrderedJson value) {
    dispatch([respond, ok, value = std::move(value)]() mutable { respond(ok, std::move(value)); });
  };
  runtime_.spawn([row, context, args, reply, gate = gate_,
                  allow_document = std::move(allow_document)] {
    IngestRequest request;
    if (row->decode != nullptr) {
      if (Status decoded = row->decode(row->name, args, request); !decoded) {
        return reply(false, decoded.error().message);
      }
    }
    for (const std::string& path : request.paths) {
      if (allow_document && !allow_document(path)) {
        return reply(false, to_json(Error::read_error(path + ": not chosen in the file dialog")));
      }
    }
    if (gate && row->needs_backend) {
      if (Status ready = gate(); !ready) return reply(false, to_json(ready.error()));
    }
    std::get<RunOnRuntime>(row->handler)(context, std::move(request),
                                         [reply](Result<OrderedJson> result) {
                                           if (result)
                                             return reply(true, std::move(result).value());
                                           reply(false, to_json(result.error()));
                                         });
  });
  return true;
}

}  // namespace qnl
