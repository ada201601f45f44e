#include "commands/command_table.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/app_config.h"
#include "core/system_opener.h"

namespace qnl {
namespace {

// A limit of -1 sent to ingest_mail gives: invalid args `limit` for command `ingest_mail`:
// expected a non-negative integer.
Error argument_error(std::string_view command, std::string_view key, std::string_view what) {
  return Error::internal("invalid args `" + std::string(key) + "` for command `" +
                         std::string(command) + "`: " + std::string(what));
}

// `user_id` is written only after both checks pass. An empty string is accepted here.
Status decode_user_id(std::string_view command, const OrderedJson& args, std::string& user_id) {
  auto it = args.find("userId");
  if (it == args.end()) return argument_error(command, "userId", "missing required key userId");
  if (!it->is_string()) return argument_error(command, "userId", "expected a string");
  user_id = it->get<std::string>();
  return Ok{};
}

// userId, then an optional non-negative integer limit.
Status decode_user_and_limit(std::string_view command, const OrderedJson& args,
                             IngestRequest& request) {
  if (Status user = decode_user_id(command, args, request.user_id); !user) return user;
  auto it = args.find("limit");
  // A missing limit and an explicit null mean the same: `request.limit` keeps the value it was
  // initialised with.
  if (it == args.end() || it->is_null()) return Ok{};
  // The JSON type decides, not the numeric value: a parsed 5 is stored as unsigned and passes,
  // while -1 (signed), 5.0 (floating point) and "5" (a string) are rejected.
  if (!it->is_number_unsigned()) {
    return argument_error(command, "limit", "expected a non-negative integer");
  }
  request.limit = it->get<uint64_t>();
  return Ok{};
}

// The list of picked paths.
Status decode_paths(std::string_view command, const OrderedJson& args, IngestRequest& request) {
  auto it = args.find("paths");
  if (it == args.end()) return argument_error(command, "paths", "missing required key paths");
  if (!it->is_array()) return argument_error(command, "paths", "expected an array of strings");
  for (const auto& entry : *it) {
    if (!entry.is_string()) return argument_error(command, "paths", "expected an array of strings");
    request.paths.push_back(entry.get<std::string>());
  }
  return Ok{};
}

// userId, then the list of picked paths.
Status decode_user_and_paths(std::string_view command, const OrderedJson& args,
                             IngestRequest& request) {
  if (Status user = decode_user_id(command, args, request.user_id); !user) return user;
  return decode_paths(command, args, request);
}

// userId, the picked paths, then `me`: the participant name that is the user.
Status decode_user_paths_and_me(std::string_view command, const OrderedJson& args,
                                IngestRequest& request) {
  if (Status paths = decode_user_and_paths(command, args, request); !paths) return paths;
  auto it = args.find("me");
  if (it == args.end()) return argument_error(command, "me", "missing required key me");
  if (!it->is_string()) return argument_error(command, "me", "expected a string");
  request.me = it->get<std::string>();
  return Ok{};
}

Result<OrderedJson> answer_pong(const CommandContext&) { return OrderedJson("pong"); }

Result<OrderedJson> answer_app_info(const CommandContext& context) { return app_info(context.env); }

// Dereferences `context.source` and calls its `status` unchecked, so a row may use this handler
// only if its name is the status command of a source whose `status` is set. Documents have
// neither.
Result<OrderedJson> answer_source_status(const CommandContext& context) {
  return to_json(context.source->status(context.env));
}

Result<OrderedJson> open_settings(const CommandContext&) {
  if (Status opened = open_full_disk_access_settings(); !opened) return std::move(opened).error();
  // Success has nothing to report, so the page gets a JSON null.
  return OrderedJson(nullptr);
}

void ingest_source(const CommandContext& context, IngestRequest request, CommandDone done) {
  run_ingest_pipeline(context.runtime, context.env, *context.source, std::move(request),
                      [done = std::move(done)](Result<IngestReport> report) {
                        if (!report) return done(std::move(report).error());
                        done(to_json(report.value()));
                      });
}

// The source row's answer on the picked files, read on the blocking pool.
void inspect_source(const CommandContext& context, IngestRequest request, CommandDone done) {
  const PickedFilesInspect inspect = context.source->inspect;
  const Environment* world = &context.env;
  context.runtime.run_blocking<OrderedJson>(
      [inspect, world, paths = std::move(request.paths)] { return inspect(paths, *world); },
      std::move(done));
}

// The command table. With the sources table (source_table.cpp) it gives any command's whole
// path: a status or ingest command continues in the row of the source that names it.
// A table reads best in columns.
// clang-format off
constexpr std::array<CommandRow, 12> kCommands = {{
    // name                             argument decoder          handler                         needs backend
    {"ping",                            nullptr,                AnswerAtOnce{answer_pong}},
    {"app_info",                        nullptr,                AnswerAtOnce{answer_app_info}},
    {"imessage_status",                 nullptr,                AnswerAtOnce{answer_source_status}},
    {"mail_status",                     nullptr,                AnswerAtOnce{answer_source_status}},
    {"notes_status",                    nullptr,                AnswerAtOnce{answer_source_status}},
    {"open_full_disk_access_settings",  nullptr,                AnswerAtOnce{open_settings}},
    {"ingest_imessage",                 decode_user_and_limit,  RunOnRuntime{ingest_source}},
    {"ingest_mail",                     decode_user_and_limit,  RunOnRuntime{ingest_source}},
    {"ingest_notes",                    decode_user_and_limit,  RunOnRuntime{ingest_source}},
    {"ingest_documents",                decode_user_and_paths,  RunOnRuntime{ingest_source}},
    {"inspect_chat_exports",            decode_paths,           RunOnRuntime{inspect_source},   false},
    {"ingest_chat_exports",             decode_user_paths_and_me, RunOnRuntime{ingest_source}},
}};
// clang-format on

}  // namespace

// The returned pointer refers to static storage, so it stays valid for the whole run and tasks may
// keep it.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

OrderedJson app_info(const Environment& env) {
  OrderedJson j = OrderedJson::object();
  j["name"] = kPackageName;
  j["version"] = kVersion;
  j["platform"] = kPlatform;
  j["backend_url"] = env.backend_url();
  return j;
}

}  // namespace qnl
