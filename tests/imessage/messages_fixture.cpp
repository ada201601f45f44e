/*
 * Fills a small SQLite database for tests over one connection, opened in the constructor and
 * closed in the destructor. Row inserts go through run, which prepares a statement, binds the
 * values and steps it once. SQL errors become non-fatal test failures, so a test goes on after a
 * bad insert. The ROWIDs from add_handle and add_chat are what message rows and join refer to.
 */
#include "messages_fixture.h"

#include <gtest/gtest.h>

namespace qnl::testing {
namespace {

// Binds by the alternative held, with no conversion. Explicit lengths let embedded zero bytes
// through, and SQLITE_TRANSIENT makes SQLite copy the bytes.
void bind(sqlite3_stmt* statement, int index, const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    sqlite3_bind_int64(statement, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_bind_double(statement, index, *d);
  } else if (const auto* t = std::get_if<Text>(&value)) {
    sqlite3_bind_text(statement, index, t->bytes.data(), static_cast<int>(t->bytes.size()),
                      SQLITE_TRANSIENT);
  } else if (const auto* b = std::get_if<Blob>(&value)) {
    sqlite3_bind_blob(statement, index, b->bytes.data(), static_cast<int>(b->bytes.size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

}  // namespace

MessagesDb::MessagesDb(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    // The handle stays in db_ even after a failed open, so the destructor still closes it.
    return;
  }
  if (const Status created = create_messages_tables(db_); !created) {
    ADD_FAILURE() << created.error().message;
  }
}

MessagesDb::~MessagesDb() { sqlite3_close(db_); }

void MessagesDb::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
}

void MessagesDb::run(const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return;
  }
  // SQLite numbers parameters from 1, so values[0] goes to index 1.
  for (size_t i = 0; i < values.size(); ++i) bind(statement, static_cast<int>(i + 1), values[i]);
  if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
}

int64_t MessagesDb::add_handle(const Value& id) {
  run("INSERT INTO handle (id) VALUES (?)", {id});
  return sqlite3_last_insert_rowid(db_);
}

int64_t MessagesDb::add_chat(const Value& chat_identifier, const Value& display_name) {
  run("INSERT INTO chat (guid, chat_identifier, display_name) VALUES "
      "('chat-' || (SELECT count(*) FROM chat), ?, ?)",
      {chat_identifier, display_name});
  return sqlite3_last_insert_rowid(db_);
}

void MessagesDb::add_message(const MessageRow& row) {
  // ?1 reuses the first parameter, so rowid 7 gives 'guid-7' and the six values still fill
  // parameters 1 to 6.
  run("INSERT INTO message (ROWID, guid, text, attributedBody, is_from_me, date, handle_id) "
      "VALUES (?, 'guid-' || ?1, ?, ?, ?, ?, ?)",
      {row.rowid, row.text, row.attributed_body, row.is_from_me, row.date, row.handle_id});
}

void MessagesDb::join(int64_t chat_rowid, int64_t message_rowid) {
  run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)",
      {chat_rowid, message_rowid});
}

}  // namespace qnl::testing
