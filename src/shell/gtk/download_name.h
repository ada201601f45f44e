// Where a file the pages hand over as a download is saved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qnl::shell {

// The path in `folder` for a download the page names `suggested`: only its last component
// counts, control characters become "_", an empty or dot-only name becomes "download", and
// an existing file is never overwritten ("name (1).zip", "name (2).zip", …). nullopt when
// every candidate name is taken.
std::optional<std::filesystem::path> download_path(
    const std::filesystem::path& folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace qnl::shell
