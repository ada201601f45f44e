/*
 * Claims the data directory with an exclusive flock and writes the owner's process id into the
 * locked file, so that a refused process can name the holder. The lock decides, not the file: one
 * left by a dead process is locked again and its id overwritten.
 */
#include "storage/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qnl::backend {

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(kLockFileName);
  // Opened without O_TRUNC because the lock is not held yet, and truncating would wipe the
  // holder's id.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    return Error::internal("lock file " + path.string() + ": " + std::strerror(errno));
  // flock belongs to this open file description, so it stays until the descriptor closes
  // (process exit included, even after SIGKILL) and no other open or close disturbs it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      return Error::internal("lock file " + path.string() + ": " + std::strerror(error));
    }
    char buffer[32] = {};
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
    std::string pid = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid = "unknown";
    return Error::internal("data directory " + data_dir.string() +
                           " is in use by another qnl-backend (pid " + pid + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters when the new id is shorter: "987\n" written over "12345\n" would
  // leave a stray "5\n" behind.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error::internal("lock file " + path.string() + ": " + std::strerror(errno));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace qnl::backend
