// One service per data directory: an exclusive lock on a file inside it, held while the
// process lives.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qnl::backend {

// The lock file inside the data directory; it holds the owner's process id.
inline constexpr std::string_view kLockFileName = "qnl-backend.lock";

class DataDirLock {
 public:
  // Takes the lock without waiting. Fails with "data directory DIR is in use by another
  // qnl-backend (pid N)" when another process holds it.
  static Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

 private:
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qnl::backend
