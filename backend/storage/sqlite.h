// A small RAII layer over SQLite: connections, prepared statements, transactions and a
// connection pool shared by the request threads.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::backend {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// One prepared statement. Parameters are bound by 1-based index; columns read by 0-based index.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);
  // Binds the text, or NULL when absent.
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<int64_t>& value);

  // Advances to the next row: true on a row, false when done; an error is an internal error.
  Result<bool> step();
  // Runs the statement to completion, ignoring rows.
  Status run();
  // Clears bindings and rewinds so the statement can run again.
  void reset();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  int64_t integer(int column) const;
  std::optional<int64_t> optional_integer(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt_;
};

// One connection in WAL mode with a busy timeout and foreign keys on.
class Database {
 public:
  // Opens (creating when missing) the database file with owner-only permissions.
  static Result<Database> open(const std::filesystem::path& path);

  // Prepares a statement; a syntax error is a programmer error reported as internal.
  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // The rowid of the last insert on this connection.
  int64_t last_insert_id() const;
  // Rows changed by the last statement.
  int changes() const;
  sqlite3* handle() const { return db_.get(); }

  // Runs `body` inside BEGIN IMMEDIATE … COMMIT; rolls back when it fails. Connections of one
  // pool take turns through an in-process lock first.
  Status transaction(const std::function<Status()>& body);

  // Makes transaction() hold `lock` for its duration (set by ConnectionPool).
  void share_write_lock(std::mutex* lock) { write_lock_ = lock; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::mutex* write_lock_ = nullptr;
};

// "sqlite: " + the connection's last error message, as an internal error.
Error sqlite_error(sqlite3* db, std::string_view what);

// A fixed set of connections to one database file; lease() blocks until one is free.
class ConnectionPool {
 public:
  // Opens `size` connections; the first failure is returned.
  static Result<std::unique_ptr<ConnectionPool>> open(const std::filesystem::path& path,
                                                      size_t size);

  // A connection returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Database> db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Database& operator*() const { return *db_; }
    Database* operator->() const { return db_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Database> db_;
  };

  Lease lease();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ConnectionPool(std::filesystem::path path) : path_(std::move(path)) {}
  void give_back(std::unique_ptr<Database> db);

  std::filesystem::path path_;
  // Writers queue here instead of in SQLite's busy handler, which sleeps and polls and lets
  // some writers wait for seconds under load.
  std::mutex write_lock_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Database>> idle_;
};

}  // namespace qnl::backend
