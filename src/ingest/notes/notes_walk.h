// Finding note files: the roots under the home folder and the bounded walk below them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"

namespace qnl {

inline constexpr std::array<std::string_view, 3> NOTES_ROOT_NAMES = {"Documents", "Desktop",
                                                                     "Notes"};
inline constexpr std::array<std::string_view, 13> NOTES_SKIP_NAMES = {
    "node_modules", ".git",  ".venv",  "venv",    "__pycache__", "target",   "dist",
    "build",        ".next", ".cache", "Library", ".Trash",      ".DS_Store"};
inline constexpr std::array<std::string_view, 5> NOTES_EXTENSIONS = {"txt", "md", "markdown", "mdx",
                                                                     "rtf"};
// A directory is listed only when its depth (a root is 0) is at most this.
inline constexpr uint32_t NOTES_MAX_DEPTH = 6;
// Most files collected, for the status count and for an ingest.
inline constexpr uint64_t NOTES_LIMIT = 5000;
// Largest accepted note file in bytes; the smallest is 1.
inline constexpr uint64_t NOTE_MAX_BYTES = 1000000;

// The text after the last "." of a file name; nullopt without a "." or when the only "."
// is the first character.
std::optional<std::string_view> file_extension(std::string_view file_name);

// The file name without its last "." and extension; the whole name when it has none.
std::string_view file_stem(std::string_view file_name);

// The last path component: everything after the final "/".
std::string_view last_path_component(std::string_view path);

// $HOME joined with each of NOTES_ROOT_NAMES, in order, keeping those whose metadata can be
// read. Empty when HOME is unset or empty.
std::vector<std::string> notes_roots(const Environment& env = system_environment());

// Paths of note files below `roots`, in collection order, at most `limit` of them. Walks each
// root depth-first with an explicit stack, up to NOTES_MAX_DEPTH, skipping hidden names and
// NOTES_SKIP_NAMES, following directory links. A directory met again (same device and inode,
// across all roots) is listed again only when reached at a smaller depth, and a file met again
// under another path is not collected twice. Failures to list or stat are passed over.
std::vector<std::string> collect_note_files(const std::vector<std::string>& roots, uint64_t limit,
                                            const Environment& env = system_environment());

}  // namespace qnl
