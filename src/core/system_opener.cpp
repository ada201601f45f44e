#include "core/system_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace qnl {

Status start_child(const std::string& program, const std::string& argument) {
  std::string prog = program;
  std::string arg = argument;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::internal(std::strerror(rc));
  // Reap the child in the background so it never lingers as a zombie; nobody waits on it.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return Ok{};
}

Status open_full_disk_access_settings() {
#ifdef __APPLE__
  return start_child("open", kFullDiskAccessSettingsUrl);
#else
  return start_child("xdg-open", kFullDiskAccessSettingsUrl);
#endif
}

}  // namespace qnl
