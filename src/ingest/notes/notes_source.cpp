#include "notes_source.h"

#include <algorithm>

#include "note_item.h"
#include "notes_walk.h"

namespace qnl {

SourceStatus notes_status() {
  const std::vector<std::string> roots = notes_roots();
  if (roots.empty()) return SourceStatus::not_found();
  const auto count = collect_note_files(roots, NOTES_LIMIT).size();
  return SourceStatus::readable(static_cast<int64_t>(count));
}

Result<std::vector<SourceItem>> read_note_items(std::optional<uint64_t> limit) {
  const std::vector<std::string> roots = notes_roots();
  if (roots.empty()) return CommandError::not_found();
  const uint64_t cap = limit ? std::min(*limit, NOTES_LIMIT) : NOTES_LIMIT;
  std::vector<SourceItem> items;
  for (const std::string& path : collect_note_files(roots, cap)) {
    if (std::optional<SourceItem> item = note_item(path)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace qnl
