/*
 * Writes the new content to a temporary sibling, flushes it, and only then renames it over the
 * target, so the old file stays in place until the new bytes are on disk. A sibling is used
 * because a rename is atomic only within one file system.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace qnl::backend {
namespace {

std::atomic<uint64_t> temporary_counter{0};

// Reads errno, so it must run before another call can change it.
std::string describe_errno(const std::filesystem::path& path, const char* action) {
  return std::string(action) + " " + path.string() + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the other 6.
// Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  // The process id and a counter keep the temporary name apart from every other writer's.
  std::filesystem::path temporary = file;
  temporary +=
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temporary_counter.fetch_add(1));
  {
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return Error::read_error(describe_errno(temporary, "create"));
    if (!write_all(out.get(), bytes) || ::fsync(out.get()) != 0) {
      // The message is built before the removal, which could overwrite errno.
      const auto error = Error::read_error(describe_errno(temporary, "write"));
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return error;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return Error::read_error("rename " + temporary.string() + " to " + file.string() + ": " +
                             ec.message());
  }
  // The rename itself reaches the disk with the directory.
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // By now the file is already replaced, so the outcome of this flush does not change the result.
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.get() >= 0)
    ::fsync(dir_fd.get());
  return Ok{};
}

}  // namespace qnl::backend
