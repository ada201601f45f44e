#include "ingest/documents/document_folders.h"

#include <algorithm>
#include <set>

#include "ingest/documents/document_names.h"

namespace qnl {
namespace {

bool has_document_extension(std::string_view path) {
  const std::string extension = document_extension(path);
  return std::find(DOCUMENT_EXTENSIONS.begin(), DOCUMENT_EXTENSIONS.end(), extension) !=
         DOCUMENT_EXTENSIONS.end();
}

// One call's walk: what it has taken and the identities it has seen.
class FolderWalk {
 public:
  explicit FolderWalk(const Environment& env) : env_(env) {}

  // Takes `path` as given, also again when given again, unless a folder gave it already.
  void take_given_file(const std::string& path, const std::optional<PathMetadata>& metadata) {
    if (metadata && metadata->id != FileId{}) {
      if (from_folders_.count(metadata->id) != 0) return;
      files_.insert(metadata->id);
    }
    found_.push_back(path);
  }

  // Adds the documents below `folder`; the listing error when `depth` is 0 and it fails.
  Status walk(const std::string& folder, uint32_t depth) {
    Result<DirectoryListing> listing = env_.list_directory(folder);
    if (!listing) {
      if (depth == 0) return std::move(listing).error();
      return Ok{};
    }
    if (listing->id != FileId{} && !folders_.insert(listing->id).second) return Ok{};
    std::vector<DirectoryEntry>& entries = listing->entries;
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    for (const DirectoryEntry& entry : entries) {
      if (taken_from_folders_ >= DOCUMENT_FOLDER_LIMIT) return Ok{};
      if (entry.name.empty() || entry.name.front() == '.') continue;
      const std::string path = join_path(folder, entry.name);
      // Links (type `other`) are followed: the metadata says what they lead to.
      const std::optional<PathMetadata> metadata = env_.metadata(path);
      if (!metadata) continue;
      if (metadata->is_directory) {
        if (depth + 1 <= DOCUMENT_FOLDER_MAX_DEPTH) (void)walk(path, depth + 1);
        continue;
      }
      if (!has_document_extension(path)) continue;
      if (metadata->id != FileId{}) {
        if (!files_.insert(metadata->id).second) continue;
        from_folders_.insert(metadata->id);
      }
      found_.push_back(path);
      ++taken_from_folders_;
    }
    return Ok{};
  }

  std::vector<std::string> take() { return std::move(found_); }

 private:
  const Environment& env_;
  std::set<FileId> folders_;
  std::set<FileId> files_;         // every file taken
  std::set<FileId> from_folders_;  // those a folder gave
  std::vector<std::string> found_;
  uint64_t taken_from_folders_ = 0;
};

}  // namespace

Result<std::vector<std::string>> expand_document_paths(const std::vector<std::string>& paths,
                                                       const Environment& env) {
  FolderWalk walk(env);
  for (const std::string& path : paths) {
    const std::optional<PathMetadata> metadata = env.metadata(path);
    if (!metadata || !metadata->is_directory) {
      walk.take_given_file(path, metadata);
      continue;
    }
    if (Status walked = walk.walk(path, 0); !walked) return std::move(walked).error();
  }
  return walk.take();
}

}  // namespace qnl
