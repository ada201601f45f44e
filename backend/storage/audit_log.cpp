/*
 * Appends JSON lines to a log per user and to one service log, and removes a user's directory.
 * Each line is built before the mutex is taken; the mutex then covers directory creation, writing
 * and removal, so calls on one AuditLog neither mix their lines nor recreate a directory halfway
 * through its removal. A later append for the same user creates the directory again.
 */
#include "storage/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/time_text.h"

namespace qnl::backend {

std::filesystem::path AuditLog::user_dir(std::string_view user) const {
  return data_dir_ / "users" / std::string(user);
}

std::filesystem::path AuditLog::path_for(std::string_view user) const {
  return user_dir(user) / "audit.jsonl";
}

namespace {

// The ordered JSON keeps "time" and "action" in front. A field with one of those names replaces
// the value in its place. Line breaks inside strings are escaped by dump, so a record stays on one
// line.
std::string audit_line(std::string_view action, const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["time"] = now_rfc3339();
  line["action"] = action;
  for (const auto& [key, value] : fields.items()) line[key] = value;
  std::string text = line.dump();
  text.push_back('\n');
  return text;
}

Status append_text(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::internal("audit log: open " + path.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is copied first because close may change errno.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return Error::internal("audit log: write " + path.string() + ": " + reason);
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok{};
}

}  // namespace

Status AuditLog::append(std::string_view user, std::string_view action,
                        const nlohmann::ordered_json& fields) {
  const std::string text = audit_line(action, fields);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto dir = user_dir(user);
  // mkdir makes one level at a time, so "users" comes before the user's own directory.
  for (const auto& level : {data_dir_ / "users", dir}) {
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::internal("audit log: mkdir " + level.string() + ": " + std::strerror(errno));
    }
  }
  return append_text(path_for(user), text);
}

Status AuditLog::append_service(std::string_view action, const nlohmann::ordered_json& fields) {
  const std::string text = audit_line(action, fields);
  std::lock_guard<std::mutex> lock(mutex_);
  return append_text(service_path(), text);
}

// `bytes` is added to, not reset. A missing directory counts as success and leaves it unchanged.
Status AuditLog::remove_user_dir(std::string_view user, int64_t& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto dir = user_dir(user);
  std::error_code error;
  if (!std::filesystem::exists(dir, error)) return Ok{};
  // Sizes are gathered before remove_all, while the files still exist.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    std::error_code size_error;
    if (entry.is_regular_file(size_error))
      bytes += static_cast<int64_t>(entry.file_size(size_error));
  }
  std::filesystem::remove_all(dir, error);
  if (error) return Error::internal("cannot remove " + dir.string() + ": " + error.message());
  return Ok{};
}

}  // namespace qnl::backend
