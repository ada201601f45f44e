// Private read-only snapshots of the Messages database: copy, open, classify failures.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"
#include "core/environment.h"

namespace qnl {

// "file:" + `db_file` + "?mode=ro", with "%", "?" and "#" in the path percent-escaped so that
// no directory name can add URI parameters. Other bytes stay as they are.
std::string read_only_uri(std::string_view db_file);

// The error for a failed copy of the database: ENOENT not_found; EACCES, EPERM or a text
// saying "operation not permitted" / "not authorized" permission_denied; else read_error.
Error classify_copy_error(int error_number, const std::string& text);

// The error for a failed open: a text mentioning "permission", "operation not permitted",
// "unable to open" or "not authorized" (any case) is permission_denied; else read_error.
Error classify_open_error(const std::string& text);

// Copies the file `from` over `to` (created owner-only) byte for byte; on failure the errno of
// the call that failed and the system's text for it (a full disk is ENOSPC, not a short copy).
std::optional<std::pair<int, std::string>> copy_replacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// An open read-only connection to a fresh copy of the database. Destroying it closes the
// connection and removes the snapshot directory with everything in it.
class ChatDbSnapshot {
 public:
  ChatDbSnapshot(ChatDbSnapshot&&) noexcept = default;
  ChatDbSnapshot& operator=(ChatDbSnapshot&&) noexcept = default;
  ~ChatDbSnapshot() = default;

  // The connection; valid for the life of this object and only on the opening thread.
  sqlite3* db() const { return db_.get(); }
  // The snapshot directory, removed when this object goes.
  const std::filesystem::path& directory() const { return directory_->path; }

 private:
  friend Result<ChatDbSnapshot> open_chat_db_snapshot(const std::filesystem::path& db_path,
                                                      const Environment& env);

  // Removes the directory when destroyed; declared before the connection so that it
  // outlives it.
  struct Directory {
    std::filesystem::path path;
    UniqueFd lock;  // the owner's lock on path/owner.lock
    ~Directory();
  };
  struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

  ChatDbSnapshot(std::unique_ptr<Directory> directory, std::unique_ptr<sqlite3, CloseDb> db)
      : directory_(std::move(directory)), db_(std::move(db)) {}

  std::unique_ptr<Directory> directory_;
  std::unique_ptr<sqlite3, CloseDb> db_;
};

// Copies `db_path` and its "-wal" and "-shm" files, when they exist, into a new directory
// "qnl-chatdb-<nanoseconds since the epoch>" (owner-only) under env.temp_dir(), and
// opens the copy read-only with extended result codes and a 5000 ms busy timeout. The
// directory holds "owner.lock", locked while the snapshot lives; snapshot directories that a
// killed host left there (lock free) are removed first.
// not_found when `db_path` cannot be inspected; read_error "snapshot tmp dir: <reason>" when
// the directory cannot be made; copy and open failures as the classify_* functions say.
// The directory is removed again on every failure after it was made.
Result<ChatDbSnapshot> open_chat_db_snapshot(const std::filesystem::path& db_path,
                                             const Environment& env = system_environment());

}  // namespace qnl
