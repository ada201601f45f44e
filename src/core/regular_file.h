// Reading a whole regular file through one descriptor, within a size bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qnl {

// The bytes of one read and the file's modification time, both from the same open file.
struct RegularFileRead {
  std::string_view bytes;  // points into the caller's buffer
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
};

// Reads the file at `path` (links followed) into `buffer`, which is reused across calls and
// only grows. nullopt when it cannot be opened or read, is not a regular file (a FIFO or
// device is never read and never blocks the open), or holds more than `max_bytes`, also when
// it grows past them while being read.
std::optional<RegularFileRead> read_regular_file(const std::string& path, uint64_t max_bytes,
                                                 std::string& buffer);

// A regular file open for reading front to back in pieces, so that a file of any size is read
// with a buffer of the caller's choosing.
class FileStream {
 public:
  virtual ~FileStream() = default;
  // Reads up to `size` bytes into `out`: the count read, 0 at the end, nullopt on a read error.
  virtual std::optional<size_t> read(char* out, size_t size) = 0;
};

// Opens the regular file at `path` (links followed) for reading in pieces; nullptr when it
// cannot be opened or is not a regular file (a FIFO or device is never read and never blocks).
std::unique_ptr<FileStream> open_regular_file(const std::string& path);

}  // namespace qnl
