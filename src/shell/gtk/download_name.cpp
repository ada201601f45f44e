/*
 * Chooses a free path for a download by trying names against the caller's `exists` test, and
 * separately creates or re-modes the file as owner-only. Choosing a path creates nothing, so
 * another program may take it before reserve_private_file runs; the exclusive create then fails
 * instead of reusing that file. make_owner_only works on a file that is already there, after a
 * writer may have replaced the reserved one.
 */
#include "shell/gtk/download_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qnl::shell {
namespace {

constexpr int kMaxNumberedCandidates = 999;

std::string safe_file_name(std::string_view suggested) {
  // Either separator cuts, whichever comes last: "a/b\c.zip" gives "c.zip".
  const size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  name.reserve(suggested.size());
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    name += (byte < 0x20 || byte == 0x7f) ? '_' : c;
  }
  // npos also covers the empty name. Without this, ".." would make `folder / name` point at the
  // parent folder.
  if (name.find_first_not_of('.') == std::string::npos) return "download";
  return name;
}

}  // namespace

std::optional<std::filesystem::path> download_path(
    const std::filesystem::path& folder, std::string_view suggested,
    const std::function<bool(const std::filesystem::path&)>& exists) {
  const std::string name = safe_file_name(suggested);
  std::filesystem::path candidate = folder / name;
  if (!exists(candidate)) return candidate;
  // "bundle.zip" → "bundle (1).zip"; a leading dot is part of the stem, not an extension.
  const size_t dot = name.find_last_of('.');
  // Only the last dot splits, so "a.tar.gz" becomes "a.tar (1).gz".
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (int n = 1; n <= kMaxNumberedCandidates; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

Status reserve_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::read_error("cannot create " + path.string() + ": " + std::strerror(errno));
  // The mode given to open() is narrowed by the umask only, never widened; say it outright.
  const int changed = ::fchmod(fd, 0600);
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (changed != 0)
    return Error::read_error("cannot make " + path.string() + " private: " + std::strerror(error));
  return Ok{};
}

Status make_owner_only(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0)
    return Error::read_error("cannot make " + path.string() + " private: " + std::strerror(errno));
  return Ok{};
}

}  // namespace qnl::shell
