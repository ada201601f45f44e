/*
 * Wraps SQLite's C API so that handles free themselves and failures become Error values. A
 * ConnectionPool opens its connections up front and lends each to one holder at a time; the holder
 * prepares a Statement, binds, steps and reads columns. Write transactions of one pool queue on a
 * shared mutex before asking SQLite for its lock. A Statement keeps a plain pointer to its
 * connection, so it must not be used after that connection is gone.
 */
#include "storage/sqlite.h"

#include <sys/stat.h>

namespace qnl::backend {

Error sqlite_error(sqlite3* db, std::string_view what) {
  std::string message = "sqlite: ";
  message += what;
  message += ": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  return Error::internal(std::move(message));
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need not outlive this call.
  sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_.get(), index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, "step");
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) break;
  }
  // This also drops the bindings, so a statement run again needs its parameters bound again.
  reset();
  return Ok{};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::text(int column) const {
  // The text is fetched before its size because fetching may convert the value, and the size must
  // be that of the converted text. NULL comes back as an empty string; optional_text keeps the two
  // apart.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::optional<int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking per connection, so a connection may be used by only one
  // thread at a time. The pool's leases keep to that.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before the check because SQLite usually returns a handle even when opening fails, and
  // it must be closed. It is still open while the error text is read.
  Database db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw, "open " + path.string());
  // Owner-only: it holds the user's private writing. Only ever by name: opening and closing
  // the file here would drop the POSIX locks SQLite holds on it, so that any other process
  // opening the database could delete the write-ahead log under us.
  (void)::chmod(path.c_str(), 0600);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 10000);
  // Foreign keys, synchronous and cache size are settings of the connection, not the file, so each
  // open repeats them. A negative cache size is in KiB, here about 16 MB.
  auto pragmas = db.exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA "
      "cache_size=-16000; "
      "PRAGMA secure_delete=ON;");
  if (!pragmas) return std::move(pragmas).error();
  return db;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_.get(), "prepare");
  }
  return Statement(db_.get(), stmt);
}

Status Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string description = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error::internal("sqlite: exec: " + description);
  }
  return Ok{};
}

int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_.get()); }

int Database::changes() const { return sqlite3_changes(db_.get()); }

Status Database::transaction(const std::function<Status()>& body) {
  std::unique_lock<std::mutex> turn;
  // The lock is held until after COMMIT or ROLLBACK. It is not recursive, so `body` must not start
  // another transaction on a connection of the same pool.
  if (write_lock_ != nullptr) turn = std::unique_lock<std::mutex>(*write_lock_);
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
  Status result = body();
  if (!result) {
    (void)exec("ROLLBACK");
    return result;
  }
  // A failed COMMIT can leave the transaction open, and the rollback ends it so that the
  // connection can begin a new one.
  if (auto committed = exec("COMMIT"); !committed) {
    (void)exec("ROLLBACK");
    return committed;
  }
  return Ok{};
}

Result<std::unique_ptr<ConnectionPool>> ConnectionPool::open(const std::filesystem::path& path,
                                                             size_t size) {
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(path));
  for (size_t i = 0; i < size; ++i) {
    auto db = Database::open(path);
    if (!db) return std::move(db).error();
    pool->idle_.push_back(std::make_unique<Database>(std::move(db).value()));
    // The connections keep the address of the pool's mutex. It stays valid because the pool lives
    // on the heap and is handed out by pointer.
    pool->idle_.back()->share_write_lock(&pool->write_lock_);
  }
  return pool;
}

ConnectionPool::Lease ConnectionPool::lease() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits without a time limit, so a thread holding one lease while asking for another can block
  // forever once the pool is empty.
  available_.wait(lock, [this] { return !idle_.empty(); });
  auto db = std::move(idle_.back());
  idle_.pop_back();
  return Lease(*this, std::move(db));
}

void ConnectionPool::give_back(std::unique_ptr<Database> db) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(db));
  }
  available_.notify_one();
}

ConnectionPool::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing. The pool must outlive its leases.
  if (db_) pool_->give_back(std::move(db_));
}

}  // namespace qnl::backend
