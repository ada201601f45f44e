// Replacing a file whole: readers and a crash see the old bytes or the new, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qnl::backend {

// Writes `bytes` to a temporary file beside `file` whose name no other writer shares, flushes
// it to disk, renames it over `file` and flushes the directory. Concurrent writers of one path
// each replace it whole; the last rename wins. read_error naming the path on failure, and no
// temporary file is left behind.
Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qnl::backend
