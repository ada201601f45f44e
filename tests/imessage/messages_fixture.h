// Small Messages-like databases built by the tests: the four tables the source reads (the
// shared schema), with values of any storage type so that malformed rows can be made too.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/messages_writer.h"

namespace qnl::testing {

// A value bound as-is: NULL, integer, real, text (bytes unchecked) or blob.
struct Blob {
  std::string bytes;
};
struct Text {
  std::string bytes;
};
using Value = std::variant<std::monostate, int64_t, double, Text, Blob>;

inline constexpr std::monostate kNull{};

// One row of `message`. handle_id 0 means no handle, as in the real database.
struct MessageRow {
  int64_t rowid = 0;
  Value text = kNull;
  Value attributed_body = kNull;
  Value is_from_me = int64_t{0};
  Value date = int64_t{0};
  int64_t handle_id = 0;
};

class MessagesDb {
 public:
  // Creates (or opens) the database at `path` and the tables if missing.
  explicit MessagesDb(const std::filesystem::path& path);
  ~MessagesDb();
  MessagesDb(const MessagesDb&) = delete;
  MessagesDb& operator=(const MessagesDb&) = delete;

  sqlite3* db() const { return db_; }
  // Runs SQL that returns no rows; fails the test on error.
  void exec(const std::string& sql);
  // Inserts a handle and returns its ROWID.
  int64_t add_handle(const Value& id);
  // Inserts a chat and returns its ROWID.
  int64_t add_chat(const Value& chat_identifier, const Value& display_name);
  void add_message(const MessageRow& row);
  void join(int64_t chat_rowid, int64_t message_rowid);

 private:
  void run(const std::string& sql, const std::vector<Value>& values);
  sqlite3* db_ = nullptr;
};

}  // namespace qnl::testing
