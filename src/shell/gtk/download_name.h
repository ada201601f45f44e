// Where a file the pages hand over as a download is saved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace qnl::shell {

// The path in `folder` for a download the page names `suggested`: only its last component
// counts, control characters become "_", an empty or dot-only name becomes "download", and
// an existing file is never overwritten ("name (1).zip", "name (2).zip", …). nullopt when
// every candidate name is taken.
std::optional<std::filesystem::path> download_path(
    const std::filesystem::path& folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& exists);

// Creates `path` empty and owner-only (0600), failing when anything is there already: what
// is saved into it (an exported bundle holds the person's writing) is theirs alone from its
// first byte. A read_error names the path and why.
Status reserve_private_file(const std::filesystem::path& path);

// Makes the file at `path` owner-only (0600), whatever mode its writer gave it.
Status make_owner_only(const std::filesystem::path& path);

}  // namespace qnl::shell
