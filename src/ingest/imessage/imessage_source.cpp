#include "ingest/imessage/imessage_source.h"

#include <filesystem>

#include "core/error_text.h"
#include "ingest/imessage/chat_db_snapshot.h"
#include "ingest/imessage/message_rows.h"

namespace qnl {

Result<std::string> chat_db_path(const Environment& env) {
  const std::optional<std::string> home = env.home();
  // An empty HOME would silently point at the working directory.
  if (!home || home->empty()) return Error::not_found();
  return (std::filesystem::path(*home) / "Library/Messages/chat.db").string();
}

SourceStatus imessage_status(const Environment& env) {
  Result<std::string> path = chat_db_path(env);
  if (!path) return SourceStatus::not_found();
  if (!env.metadata(*path)) return SourceStatus::not_found();

  Result<ChatDbSnapshot> snapshot = open_chat_db_snapshot(*path, env);
  if (!snapshot) {
    if (snapshot.error().kind == Error::Kind::permission_denied) {
      return SourceStatus::permission_denied();
    }
    return SourceStatus::failed(describe(snapshot.error()));
  }
  // Opening is lazy: only a query shows that the file is a Messages database (a text, empty
  // or truncated file opens fine). What the count cannot read, the ingest cannot either.
  Result<int64_t> count = count_text_messages(snapshot->db());
  if (!count) return SourceStatus::failed(describe(count.error()));
  return SourceStatus::readable(*count);
}

Result<std::vector<SourceItem>> read_imessage_items(const std::string& db_path,
                                                    std::optional<uint64_t> limit,
                                                    const Environment& env) {
  Result<ChatDbSnapshot> snapshot = open_chat_db_snapshot(db_path, env);
  if (!snapshot) return std::move(snapshot).error();
  return read_message_items(snapshot->db(), limit);
}

}  // namespace qnl
