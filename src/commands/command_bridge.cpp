#include "commands/command_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/backend_client.h"
#include "ingest/documents/documents_upload.h"
#include "ingest/imessage/imessage_ingest.h"
#include "ingest/imessage/imessage_source.h"
#include "core/ingest_pipeline.h"
#include "ingest/mail/mail_source.h"
#include "ingest/notes/notes_source.h"
#include "core/system_opener.h"

namespace qnl {
namespace {

// An argument decoding failure: the shell's own text, naming the argument and command.
struct ArgumentError {
  std::string text;
};

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(what);
}

std::optional<ArgumentError> decode_user_id(std::string_view command, const OrderedJson& args,
                                            std::string& user_id) {
  auto it = args.find("userId");
  if (it == args.end()) return ArgumentError{argument_error(command, "userId", "missing required key userId")};
  if (!it->is_string()) return ArgumentError{argument_error(command, "userId", "expected a string")};
  user_id = it->get<std::string>();
  return std::nullopt;
}

std::optional<ArgumentError> decode_limit(std::string_view command, const OrderedJson& args,
                                          std::optional<uint64_t>& limit) {
  auto it = args.find("limit");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) {
    return ArgumentError{argument_error(command, "limit", "expected a non-negative integer")};
  }
  limit = it->get<uint64_t>();
  return std::nullopt;
}

std::optional<ArgumentError> decode_paths(std::string_view command, const OrderedJson& args,
                                          std::vector<std::string>& paths) {
  auto it = args.find("paths");
  if (it == args.end()) return ArgumentError{argument_error(command, "paths", "missing required key paths")};
  if (!it->is_array()) return ArgumentError{argument_error(command, "paths", "expected an array of strings")};
  for (const auto& entry : *it) {
    if (!entry.is_string()) return ArgumentError{argument_error(command, "paths", "expected an array of strings")};
    paths.push_back(entry.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

OrderedJson app_info() {
  OrderedJson j = OrderedJson::object();
  j["name"] = kPackageName;
  j["version"] = kVersion;
  j["platform"] = kPlatform;
  j["backend_url"] = base_url();
  return j;
}

CommandBridge::CommandBridge(Runtime& runtime, Dispatch dispatch, BackendGate gate)
    : runtime_(runtime), dispatch_(std::move(dispatch)), gate_(std::move(gate)) {}

bool CommandBridge::handle(std::string_view command, const OrderedJson& args, Responder respond,
                           DocumentPathCheck allow_document) {
  // Synchronous commands: run here, answer before returning.
  if (command == "ping") {
    respond(true, "pong");
    return true;
  }
  if (command == "app_info") {
    respond(true, app_info());
    return true;
  }
  if (command == "imessage_status") {
    respond(true, to_json(imessage_status()));
    return true;
  }
  if (command == "mail_status") {
    respond(true, to_json(mail_status()));
    return true;
  }
  if (command == "notes_status") {
    respond(true, to_json(notes_status()));
    return true;
  }
  if (command == "open_full_disk_access_settings") {
    if (auto failure = open_full_disk_access_settings()) {
      respond(false, *failure);
    } else {
      respond(true, nullptr);
    }
    return true;
  }

  const bool is_ingest = command == "ingest_imessage" || command == "ingest_mail" ||
                         command == "ingest_notes" || command == "ingest_documents";
  if (!is_ingest) return false;

  // Ingest commands: a task on the runtime; the answer goes back through dispatch.
  auto reply = [dispatch = dispatch_, respond = std::move(respond)](bool ok, OrderedJson value) {
    dispatch([respond, ok, value = std::move(value)]() mutable { respond(ok, std::move(value)); });
  };
  runtime_.spawn([this, name = std::string(command), args, reply,
                  allow_document = std::move(allow_document)] {
    std::string user_id;
    std::optional<uint64_t> limit;
    std::vector<std::string> paths;
    std::optional<ArgumentError> bad = decode_user_id(name, args, user_id);
    if (!bad) {
      bad = name == "ingest_documents" ? decode_paths(name, args, paths)
                                       : decode_limit(name, args, limit);
    }
    if (bad) return reply(false, bad->text);
    for (const std::string& path : paths) {
      if (allow_document && !allow_document(path)) {
        return reply(false, to_json(Error::read_error(path + ": not chosen in the file dialog")));
      }
    }
    if (gate_) {
      if (Status ready = gate_(); !ready) return reply(false, to_json(ready.error()));
    }
    start_ingest(name, std::move(user_id), limit, std::move(paths),
                 [reply](Result<IngestReport> result) {
                   if (result) return reply(true, to_json(result.value()));
                   reply(false, to_json(result.error()));
                 });
  });
  return true;
}

void CommandBridge::start_ingest(const std::string& command, std::string user_id,
                                 std::optional<uint64_t> limit, std::vector<std::string> paths,
                                 std::function<void(Result<IngestReport>)> done) {
  if (command == "ingest_imessage") {
    Result<std::string> db_path = chat_db_path();
    if (!db_path) return done(std::move(db_path).error());
    // Serializes while reading instead of holding every message as a record first.
    run_imessage_ingest(runtime_, std::move(db_path).value(), std::move(user_id), limit,
                        std::move(done));
  } else if (command == "ingest_mail") {
    run_ingest_pipeline(runtime_, read_mail_items, std::move(user_id), limit,
                        {"email_mbox", "email", "email"}, std::move(done));
  } else if (command == "ingest_notes") {
    run_ingest_pipeline(runtime_, read_note_items, std::move(user_id), limit,
                        {"text", "notes", "text"}, std::move(done));
  } else {
    RequestLimits limits;
    limits.stop = runtime_.stop_token();
    runtime_.run_blocking<IngestReport>(
        [user_id = std::move(user_id), paths = std::move(paths), limits] {
          return upload_documents(user_id, paths, limits);
        },
        std::move(done));
  }
}

}  // namespace qnl
