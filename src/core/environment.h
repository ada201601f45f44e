// What the sources read from the world: the home and temporary folders, the backend's address
// and the file system: listings, whole-file and streamed reads. Every source gets one Environment;
// tests wrap the system's to inject faults the real disk cannot give (an unlistable folder, a file
// that vanishes).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/regular_file.h"

namespace qnl {

// The backend address when QNL_API_URL is not set.
inline constexpr std::string_view kDefaultBackendUrl = "http://127.0.0.1:8000";

// Identity of a file or directory on disk (device and inode), so that a walk reaching one
// again through another link passes it over. All zero when unknown.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
  // Spelled out: clang-tidy misreads the defaulted three-way comparison's 0 as a null pointer.
  friend bool operator<(const FileId& a, const FileId& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};

// What a listing knows of an entry's type without following it; `other` (a link, a special
// file or an unknown type) needs a metadata() call to tell a directory.
enum class EntryType { directory, regular, other };

// One listing entry: its name as raw bytes and its type hint.
struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::other;
};

// A directory's identity and entries (without "." and ".."), in the file system's order.
struct DirectoryListing {
  FileId id;
  std::vector<DirectoryEntry> entries;
};

// Metadata of a path, symbolic links followed.
struct PathMetadata {
  bool is_directory = false;
  uint64_t size = 0;
  FileId id;
};

class Environment {
 public:
  virtual ~Environment() = default;

  // HOME as set (possibly empty); nullopt when unset.
  virtual std::optional<std::string> home() const = 0;
  // TMPDIR when set and not empty, else the per-user temporary folder the system reports,
  // else "/tmp".
  virtual std::string temp_dir() const = 0;
  // QNL_API_URL when it is set and valid UTF-8, without one trailing "/", otherwise the
  // loopback default.
  virtual std::string backend_url() const = 0;
  // Lists `path` following symbolic links. permission_denied for EACCES or EPERM, otherwise
  // read_error with the system's text, when it cannot be opened; a read error part-way ends
  // the listing with the entries read so far.
  virtual Result<DirectoryListing> list_directory(const std::string& path) const = 0;
  // Metadata of `path` following symbolic links; nullopt when it cannot be read.
  virtual std::optional<PathMetadata> metadata(const std::string& path) const = 0;
  // Reads the regular file at `path` whole into `buffer`, as read_regular_file does; nullopt
  // when it cannot be read, is not a regular file or holds more than `max_bytes`.
  virtual std::optional<RegularFileRead> read_file(const std::string& path, uint64_t max_bytes,
                                                   std::string& buffer) const = 0;
  // Opens the regular file at `path` for reading in pieces, as open_regular_file does;
  // nullptr when it cannot be opened or is not a regular file.
  virtual std::unique_ptr<FileStream> open_file(const std::string& path) const = 0;
};

// The error list_directory gives when opening a listing failed with `error_number`.
Error listing_error(int error_number);

// The path of entry `name` of `directory` (as list_directory names it), with one '/' between.
std::string join_path(std::string_view directory, std::string_view name);

// The running process's environment, read afresh on every call, and the real file system.
const Environment& system_environment();

// Passes every call on to `base`; a test derives from it and overrides what it changes.
class EnvironmentWrapper : public Environment {
 public:
  explicit EnvironmentWrapper(const Environment& base = system_environment()) : base_(base) {}

  std::optional<std::string> home() const override { return base_.home(); }
  std::string temp_dir() const override { return base_.temp_dir(); }
  std::string backend_url() const override { return base_.backend_url(); }
  Result<DirectoryListing> list_directory(const std::string& path) const override {
    return base_.list_directory(path);
  }
  std::optional<PathMetadata> metadata(const std::string& path) const override {
    return base_.metadata(path);
  }
  std::optional<RegularFileRead> read_file(const std::string& path, uint64_t max_bytes,
                                           std::string& buffer) const override {
    return base_.read_file(path, max_bytes, buffer);
  }
  std::unique_ptr<FileStream> open_file(const std::string& path) const override {
    return base_.open_file(path);
  }

 private:
  const Environment& base_;
};

}  // namespace qnl
