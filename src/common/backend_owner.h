// Who started the backend: a small record beside its log, so that a window that was killed
// leaves its backend to the next window rather than to nobody.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace qnl {

// A process, told apart from a later one given the same id by its start time (clock ticks
// after boot, /proc/PID/stat).
struct ProcessMark {
  pid_t pid = 0;
  unsigned long long start = 0;
  friend bool operator==(const ProcessMark&, const ProcessMark&) = default;
};

// The mark of `pid` while it runs; nullopt when it is gone or only a zombie.
std::optional<ProcessMark> process_mark(pid_t pid);

// Whether the process `mark` names still runs.
bool is_running(const ProcessMark& mark);

// The backend and the window that looks after it (and stops it when it quits).
struct BackendOwner {
  ProcessMark backend;
  ProcessMark owner;
};

// Writes the record to `file` atomically (a private temporary file renamed over it).
Status write_backend_owner(const std::filesystem::path& file, const BackendOwner& record);

// The record in `file`; nullopt when there is none or it does not read as one.
std::optional<BackendOwner> read_backend_owner(const std::filesystem::path& file);

}  // namespace qnl
