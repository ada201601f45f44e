// The checksums the hub lists for its files: SHA-256 for large (LFS) files, the git blob
// SHA-1 for the others.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl::lm {

enum class DigestKind { sha256, git_blob_sha1 };

// Lower-case hex digest of the file's bytes; a read error names the file.
Result<std::string> file_digest(const std::filesystem::path& file, DigestKind kind);

// Lower-case hex digest of `bytes` (for tests and small files).
std::string bytes_digest(std::string_view bytes, DigestKind kind);

}  // namespace qnl::lm
