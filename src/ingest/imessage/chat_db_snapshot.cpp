#include "ingest/imessage/chat_db_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "common/unicode_text.h"
#include "common/unique_fd.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;
// Collisions only happen when two snapshots start within one clock tick; a handful of
// successors is plenty.
constexpr int kNameAttempts = 1000;

// The type is a compiler extension, and the prefix keeps pedantic builds quiet about it. A 64-bit
// count of seconds times 10^9 can pass 64 bits but always fits in 128.
__extension__ using Uint128 = unsigned __int128;

// Nanoseconds since the Unix epoch from the wall clock; 0 before the epoch.
Uint128 wall_clock_nanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return Uint128(static_cast<uint64_t>(now.tv_sec)) * 1'000'000'000U +
         static_cast<uint64_t>(now.tv_nsec);
}

// Digits come out lowest first, so each goes in at the front: 120 gives "0", "20", "120". The
// do-while makes 0 print as "0" rather than as nothing.
std::string decimal(Uint128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

constexpr std::string_view kSnapshotPrefix = "qnl-chatdb-";
constexpr const char* kOwnerLock = "owner.lock";
// A snapshot directory younger than this may still be getting its owner's lock.
constexpr std::chrono::seconds kSetUpGrace{60};
constexpr size_t kCopyChunk = 1 << 20;

bool is_snapshot_name(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix) || name.size() == kSnapshotPrefix.size()) return false;
  name.remove_prefix(kSnapshotPrefix.size());
  return name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the snapshot directory `dir` (already known to be ours, not a link) is a leftover
// of a host that is gone: its owner's lock is free, or it never got one and is not new.
bool is_abandoned(const fs::path& dir, const struct stat& info) {
  UniqueFd lock(::open((dir / kOwnerLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.get() >= 0) return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
  const auto made = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return errno == ENOENT && std::chrono::system_clock::now() - made > kSetUpGrace;
}

// Removes the snapshot directories under `base` that a killed host left: each is a whole
// copy of the user's messages. Those of live hosts (their lock held) stay.
void remove_abandoned_snapshots(const fs::path& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_snapshot_name(entry->d_name)) continue;
    const fs::path dir = base / entry->d_name;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    if (is_abandoned(dir, info)) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
}

// Makes a fresh snapshot directory that nobody else can have prepared: the copy of the
// user's messages must not land in a directory another account owns or can read.
Result<fs::path> make_snapshot_directory(const Environment& env) {
  const fs::path base = env.temp_dir();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Error::read_error("snapshot tmp dir: " + ec.message());
  Uint128 stamp = wall_clock_nanoseconds();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++stamp) {
    fs::path candidate = base / (std::string(kSnapshotPrefix) + decimal(stamp));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) {
      return Error::read_error(std::string("snapshot tmp dir: ") + std::strerror(errno));
    }
  }
  return Error::read_error(std::string("snapshot tmp dir: ") + std::strerror(EEXIST));
}

std::pair<int, std::string> system_failure(int error_number) {
  return {error_number, std::strerror(error_number)};
}

}  // namespace

std::optional<std::pair<int, std::string>> copy_replacing(const fs::path& from,
                                                          const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return system_failure(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return system_failure(errno);
  if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return system_failure(errno);
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.get(), kCopyChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_failure(errno);
    if (got == 0) break;
    // A short write is followed by the failing one, whose errno says why (ENOSPC, EDQUOT…).
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.get() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return system_failure(errno);
      done += put;
    }
  }
  // Space may run out only when the data is written back (NFS, quotas).
  if (::fsync(out.get()) != 0 && errno != EINVAL && errno != EROFS) return system_failure(errno);
  return std::nullopt;
}

namespace {

// Appends to the file name itself; the "/" operator would give "chat.db/-wal" instead of
// "chat.db-wal".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

}  // namespace

std::string read_only_uri(std::string_view db_file) {
  std::string uri = "file:";
  uri.reserve(db_file.size() + 16);
  for (const char c : db_file) {
    switch (c) {
      // SQLite decodes %HH in URI file names, so a literal "%" must be escaped too: a file "a%20b"
      // would otherwise be looked up as "a b".
      case '%': uri += "%25"; break;
      case '?': uri += "%3F"; break;
      case '#': uri += "%23"; break;
      default: uri.push_back(c);
    }
  }
  uri += "?mode=ro";
  return uri;
}

Error classify_copy_error(int error_number, const std::string& text) {
  if (error_number == ENOENT) return Error::not_found();
  if (error_number == EACCES || error_number == EPERM) return Error::permission_denied();
  const std::string lower = to_lower_unicode(text);
  if (contains(lower, "operation not permitted") || contains(lower, "not authorized")) {
    return Error::permission_denied();
  }
  return Error::read_error(text);
}

Error classify_open_error(const std::string& text) {
  const std::string lower = to_lower_unicode(text);
  for (const std::string_view hint :
       {"permission", "operation not permitted", "unable to open", "not authorized"}) {
    if (contains(lower, hint)) return Error::permission_denied();
  }
  return Error::read_error(text);
}

ChatDbSnapshot::Directory::~Directory() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Result<ChatDbSnapshot> open_chat_db_snapshot(const fs::path& db_path, const Environment& env) {
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0) return Error::not_found();

  remove_abandoned_snapshots(env.temp_dir());
  Result<fs::path> made = make_snapshot_directory(env);
  if (!made) return std::move(made).error();
  // From here on every return removes the directory again.
  auto directory = std::make_unique<ChatDbSnapshot::Directory>();
  directory->path = std::move(made).value();
  // Held for the snapshot's life: a later host that finds it free knows the owner is gone.
  // Locked before it gets its name, so nobody sees it unlocked in between.
  const fs::path lock_path = directory->path / kOwnerLock;
  fs::path new_lock = lock_path;
  new_lock += ".new";
  directory->lock =
      UniqueFd(::open(new_lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (directory->lock.get() < 0 || ::flock(directory->lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::rename(new_lock.c_str(), lock_path.c_str()) != 0) {
    return Error::read_error(std::string("snapshot tmp dir: ") + std::strerror(errno));
  }

  const fs::path copy = directory->path / "chat.db";
  if (auto failure = copy_replacing(db_path, copy)) {
    return classify_copy_error(failure->first, failure->second);
  }
  for (const std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path source = with_suffix(db_path, suffix);
    struct stat side {};
    if (::stat(source.c_str(), &side) == 0) {
      (void)copy_replacing(source, with_suffix(copy, suffix));  // the snapshot works without them
    }
  }

  const std::string uri = read_only_uri(copy.native());
  if (uri.find('\0') != std::string::npos) {
    return classify_open_error("file name contains a NUL byte");
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, ChatDbSnapshot::CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    return classify_open_error(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return ChatDbSnapshot(std::move(directory), std::move(db));
}

}  // namespace qnl
