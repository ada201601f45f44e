#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/unique_fd.h"

namespace qnl {

std::optional<RegularFileRead> read_regular_file(const std::string& path, uint64_t max_bytes,
                                                 std::string& buffer) {
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; the type check below
  // then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > max_bytes) return std::nullopt;

  // One byte past the bound is enough to notice a file that grew meanwhile; one past the
  // size lets the read that meets the end come back at once.
  const uint64_t ceiling = std::min<uint64_t>(max_bytes, SIZE_MAX / 2) + 1;
  size_t limit =
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(info.st_size) + 1, ceiling));
  if (buffer.size() < limit) buffer.resize(limit);
  size_t used = 0;
  while (true) {
    if (used == limit) {
      if (used >= ceiling) return std::nullopt;
      limit = static_cast<size_t>(std::min<uint64_t>(ceiling, uint64_t{limit} * 2));
      if (buffer.size() < limit) buffer.resize(limit);
    }
    const ssize_t got = ::read(fd.get(), buffer.data() + used, limit - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  if (used > max_bytes) return std::nullopt;
  return RegularFileRead{std::string_view(buffer.data(), used),
                         static_cast<int64_t>(info.st_mtim.tv_sec),
                         static_cast<uint32_t>(info.st_mtim.tv_nsec)};
}

namespace {

class DescriptorStream final : public FileStream {
 public:
  explicit DescriptorStream(UniqueFd fd) : fd_(std::move(fd)) {}

  std::optional<size_t> read(char* out, size_t size) override {
    while (true) {
      const ssize_t got = ::read(fd_.get(), out, size);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return std::nullopt;
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FileStream> open_regular_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  // Regular files ignore O_NONBLOCK; clearing it keeps reads plain wherever that differs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return std::make_unique<DescriptorStream>(std::move(fd));
}

}  // namespace qnl
