#include "ingest/notes/notes_walk.h"

#include <map>
#include <set>

#include "common/unicode_text.h"

namespace qnl {

namespace {

bool is_skipped_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  for (const std::string_view skip : NOTES_SKIP_NAMES) {
    if (equals_ignoring_ascii_case(name, skip)) return true;
  }
  return false;
}

bool has_note_extension(std::string_view file_name) {
  const std::optional<std::string_view> extension = file_extension(file_name);
  // Every entry of the table is ASCII, so a non-UTF-8 extension can never match one.
  if (!extension) return false;
  const std::string lowered = to_lower_ascii(*extension);
  for (const std::string_view candidate : NOTES_EXTENSIONS) {
    if (lowered == candidate) return true;
  }
  return false;
}

// A directory waiting on the stack.
struct PendingDirectory {
  std::string path;
  uint32_t depth = 0;
};

}  // namespace

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::string_view last_path_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> notes_roots(const Environment& env) {
  const std::optional<std::string> home = env.home();
  // An empty HOME would turn the roots into paths relative to the working directory.
  if (!home || home->empty()) return {};
  std::vector<std::string> roots;
  for (const std::string_view name : NOTES_ROOT_NAMES) {
    std::string root = join_path(*home, name);
    if (env.metadata(root)) roots.push_back(std::move(root));
  }
  return roots;
}

std::vector<std::string> collect_note_files(const std::vector<std::string>& roots, uint64_t limit,
                                            const Environment& env) {
  std::vector<std::string> found;
  if (limit == 0) return found;
  // Links back to an ancestor, or several links to one directory, would list the same files
  // again under ever more paths until the depth bound: the walk grows exponentially. Each
  // directory keeps the smallest depth it was listed at; a shallower visit may reach deeper.
  std::map<FileId, uint32_t> listed_at;
  std::set<FileId> collected;
  const FileId unknown{};
  std::vector<PendingDirectory> stack;
  for (const std::string& root : roots) {
    stack.push_back({root, 0});
    while (!stack.empty()) {
      PendingDirectory current = std::move(stack.back());
      stack.pop_back();
      Result<DirectoryListing> listing = env.list_directory(current.path);
      if (!listing) continue;
      if (listing->id != unknown) {
        const auto [seen, first] = listed_at.try_emplace(listing->id, current.depth);
        if (!first) {
          if (seen->second <= current.depth) continue;
          seen->second = current.depth;
        }
      }

      for (DirectoryEntry& entry : listing->entries) {
        if (is_skipped_name(entry.name)) continue;
        std::string path = join_path(current.path, entry.name);
        std::optional<PathMetadata> metadata;
        bool is_directory = entry.type == EntryType::directory;
        if (entry.type == EntryType::other) {
          metadata = env.metadata(path);
          is_directory = metadata && metadata->is_directory;
        }
        if (is_directory) {
          // A directory deeper than the bound would be dropped unlisted; skip pushing it.
          if (current.depth + 1 > NOTES_MAX_DEPTH) continue;
          stack.push_back({std::move(path), current.depth + 1});
          continue;
        }
        if (!has_note_extension(entry.name)) continue;
        if (!metadata) metadata = env.metadata(path);
        if (!metadata || metadata->is_directory) continue;
        if (metadata->size < 1 || metadata->size > NOTE_MAX_BYTES) continue;
        if (metadata->id != unknown && !collected.insert(metadata->id).second) continue;
        found.push_back(std::move(path));
        if (found.size() >= limit) return found;
      }
    }
  }
  return found;
}

}  // namespace qnl
