/*
 * Keeps chat messages in one SQLite table and reads them back with the finish time of the run each
 * belongs to. Each method leases a pooled connection for its own call and hands a failed prepare
 * or step back to the caller. migrate has to come before the other calls, which need its table.
 */
#include "storage/chat_store.h"

#include <array>

#include "storage/migrations.h"
#include "storage/time_text.h"

namespace qnl::backend {
namespace {

// Never edit a step once released; add a new one.
constexpr std::array<std::string_view, 1> kChatSteps = {
    R"sql(
CREATE TABLE chat_messages(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  job_id TEXT NOT NULL,
  cut INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX chat_messages_by_user ON chat_messages(user_id, id);
CREATE INDEX chat_messages_by_run ON chat_messages(job_id);
)sql"};

}  // namespace

Status ChatStore::migrate() {
  auto db = pool_.lease();
  return apply_migrations(*db, "chat", kChatSteps);
}

Result<bool> ChatStore::add(std::string_view user, std::string_view role, std::string_view text,
                            std::string_view job_id, bool cut) {
  auto db = pool_.lease();
  // The check for the run and the insert are one statement, so no deletion can slip in between. A
  // run of another user counts as missing; then no row is inserted and the answer is false, not an
  // error.
  auto insert = db->prepare(
      "INSERT INTO chat_messages(user_id, role, text, job_id, cut, created_at) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS "
      "(SELECT 1 FROM runs WHERE id = ?4 AND user_id = ?1)");
  if (!insert) return std::move(insert).error();
  auto done = insert->bind(1, user)
                  .bind(2, role)
                  .bind(3, text)
                  .bind(4, job_id)
                  .bind(5, int64_t{cut ? 1 : 0})
                  .bind(6, std::string_view(now_rfc3339()))
                  .run();
  if (!done) return std::move(done).error();
  return db->changes() > 0;
}

Result<std::vector<StoredChatMessage>> ChatStore::history(std::string_view user, int64_t limit) {
  auto db = pool_.lease();
  // Of ids 1 to 5 with a limit of 2, the inner query picks 5 and 4 and the outer one returns 4, 5.
  // The LEFT JOIN keeps a message whose run is missing, without a finish time.
  auto query = db->prepare(
      "SELECT m.id, m.role, m.text, m.job_id, m.created_at, m.cut, r.finished_at FROM (SELECT * "
      "FROM chat_messages WHERE user_id = ?1 ORDER BY id DESC LIMIT ?2) m LEFT JOIN runs r ON "
      "r.id = m.job_id ORDER BY m.id");
  if (!query) return std::move(query).error();
  query->bind(1, user).bind(2, limit);
  std::vector<StoredChatMessage> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({query->integer(0), query->text(1), query->text(2), query->text(3),
                   query->text(4), query->integer(5) != 0, query->optional_text(6)});
  }
  return out;
}

Result<int64_t> ChatStore::count(std::string_view user) {
  auto db = pool_.lease();
  auto query = db->prepare("SELECT COUNT(*) FROM chat_messages WHERE user_id = ?1");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  // COUNT without GROUP BY gives one row even for no messages, so only an error needs checking.
  auto row = query->step();
  if (!row) return std::move(row).error();
  return query->integer(0);
}

}  // namespace qnl::backend
