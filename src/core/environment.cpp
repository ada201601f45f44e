/*
 * Answers questions about the process's variables and the disk through one object without state,
 * which system_environment() hands out as an Environment. Listings and metadata both build their
 * identity with file_id(), so an id from one can be compared with an id from the other. Failures
 * come back as values: list_directory() turns errno into an Error through listing_error(), while
 * metadata() gives nullopt.
 */
#include "core/environment.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/unicode_text.h"

namespace qnl {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir() never reaches closedir().
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FileId file_id(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> home() const override {
    const char* value = std::getenv("HOME");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::string temp_dir() const override {
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
      return tmpdir;
    }
#ifdef _CS_DARWIN_USER_TEMP_DIR
    char buffer[1024];
    const size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    // confstr() returns the length it needs including the final null, or 0 on failure; a length
    // above 1024 means the text was cut, so "/tmp" is used instead.
    if (length > 0 && length <= sizeof buffer) return std::string(buffer);
#endif
    return "/tmp";
  }

  std::string backend_url() const override {
    const char* value = std::getenv("QNL_API_URL");
    if (value == nullptr || !is_valid_utf8(value)) return std::string(kDefaultBackendUrl);
    std::string url = value;
    // Paths are appended with their own leading "/"; "http://host:8000/" must not give "//v1".
    if (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }

  Result<DirectoryListing> list_directory(const std::string& path) const override {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return listing_error(errno);
    DirectoryListing listing;
    struct stat info {};
    // Asks the open descriptor rather than the path, so the id belongs to the directory being read
    // even if the path is replaced meanwhile.
    if (::fstat(::dirfd(dir.get()), &info) != 0) return listing_error(errno);
    listing.id = file_id(info);
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;  // end, or a read error: keep what was listed
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      EntryType type = EntryType::other;
      if (entry->d_type == DT_DIR) type = EntryType::directory;
      if (entry->d_type == DT_REG) type = EntryType::regular;
      // The name is copied because a later readdir() may overwrite the entry.
      listing.entries.push_back({std::string(name), type});
    }
    return listing;
  }

  std::optional<PathMetadata> metadata(const std::string& path) const override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // st_size is signed: without the clamp, -1 would become 18446744073709551615.
    return PathMetadata{S_ISDIR(info.st_mode),
                        static_cast<uint64_t>(info.st_size < 0 ? 0 : info.st_size), file_id(info)};
  }

  std::optional<RegularFileRead> read_file(const std::string& path, uint64_t max_bytes,
                                           std::string& buffer) const override {
    return read_regular_file(path, max_bytes, buffer);
  }

  std::unique_ptr<FileStream> open_file(const std::string& path) const override {
    return open_regular_file(path);
  }
};

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  // "/tmp" and "a" give "/tmp/a", "/" and "a" give "/a"; an empty directory adds no slash, so "a"
  // stays relative.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

Error listing_error(int error_number) {
  if (error_number == EACCES || error_number == EPERM) return Error::permission_denied();
  return Error::read_error(std::generic_category().message(error_number));
}

const Environment& system_environment() {
  // Built on the first call, even when threads race for it, and kept until the program exits, so
  // EnvironmentWrapper can hold a reference.
  static const SystemEnvironment environment;
  return environment;
}

}  // namespace qnl
