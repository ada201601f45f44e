#include "common/backend_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/unique_fd.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;

Error record_error(const fs::path& file, const std::string& what) {
  return Error::internal("cannot record the backend's owner in " + file.string() + ": " + what);
}

}  // namespace

std::optional<ProcessMark> process_mark(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces and ")": the fields follow the last ")".
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state, skipped;
  fields >> state;
  // Fields 4 to 21, then field 22: the start time.
  for (int field = 4; field <= 21; ++field) fields >> skipped;
  unsigned long long start = 0;
  if (!(fields >> start) || state == "Z" || state == "X") return std::nullopt;
  return ProcessMark{pid, start};
}

bool is_running(const ProcessMark& mark) { return process_mark(mark.pid) == mark; }

Status write_backend_owner(const fs::path& file, const BackendOwner& record) {
  fs::path temporary = file;
  temporary += ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return record_error(file, std::strerror(errno));
  char text[160];
  const int length = std::snprintf(text, sizeof text, "backend %d %llu\nowner %d %llu\n",
                                   static_cast<int>(record.backend.pid), record.backend.start,
                                   static_cast<int>(record.owner.pid), record.owner.start);
  if (::write(fd.get(), text, static_cast<size_t>(length)) != length || ::fsync(fd.get()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return record_error(file, why);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return record_error(file, why);
  }
  return Ok{};
}

std::optional<BackendOwner> read_backend_owner(const fs::path& file) {
  std::ifstream in(file);
  std::string backend_word, owner_word;
  long long backend_pid = 0, owner_pid = 0;
  BackendOwner record;
  if (!(in >> backend_word >> backend_pid >> record.backend.start >> owner_word >> owner_pid >>
        record.owner.start) ||
      backend_word != "backend" || owner_word != "owner" || backend_pid <= 0 || owner_pid <= 0 ||
      backend_pid > INT32_MAX || owner_pid > INT32_MAX) {
    return std::nullopt;
  }
  record.backend.pid = static_cast<pid_t>(backend_pid);
  record.owner.pid = static_cast<pid_t>(owner_pid);
  return record;
}

}  // namespace qnl
