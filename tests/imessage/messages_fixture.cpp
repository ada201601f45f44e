#include "messages_fixture.h"

#include <gtest/gtest.h>

namespace qnl::testing {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS handle (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT, country TEXT,
  service TEXT NOT NULL DEFAULT 'iMessage', uncanonicalized_id TEXT);
CREATE TABLE IF NOT EXISTS chat (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT,
  room_name TEXT, is_archived INTEGER DEFAULT 0, display_name TEXT, group_id TEXT);
CREATE TABLE IF NOT EXISTS message (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT,
  country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0,
  service TEXT, account TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER,
  date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0,
  is_read INTEGER DEFAULT 0, cache_roomnames TEXT, associated_message_type INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS chat_message_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE INDEX IF NOT EXISTS message_idx_date ON message(date);
CREATE INDEX IF NOT EXISTS chat_message_join_idx_message_id ON chat_message_join(message_id);
)";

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
    return;
  }
  exec(kSchema);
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
  run("INSERT INTO message (ROWID, guid, text, attributedBody, is_from_me, date, handle_id) "
      "VALUES (?, 'guid-' || ?1, ?, ?, ?, ?, ?)",
      {row.rowid, row.text, row.attributed_body, row.is_from_me, row.date, row.handle_id});
}

void MessagesDb::join(int64_t chat_rowid, int64_t message_rowid) {
  run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)",
      {chat_rowid, message_rowid});
}

std::string archived_text(std::string_view text) {
  static constexpr char kHead[] =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84"
      "\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
  static constexpr char kTail[] =
      "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96"
      "\x96\x1d__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84"
      "\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86";
  std::string blob(kHead, sizeof kHead - 1);
  const size_t n = text.size();
  if (n < 0x80) {
    blob.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    blob.push_back('\x81');
    blob.push_back(static_cast<char>(n & 0xFF));
    blob.push_back(static_cast<char>(n >> 8));
  } else {
    blob.push_back('\x82');
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  blob += text;
  blob.append(kTail, sizeof kTail - 1);
  return blob;
}

}  // namespace qnl::testing
