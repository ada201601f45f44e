#include "ingest/notes/notes_source.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "common/unicode_text.h"
#include "ingest/notes/note_item.h"
#include "ingest/notes/notes_walk.h"

namespace qnl {
namespace {

// `path` with every byte from 0x80 up and "%" written as %XX: plain ASCII that tells any two
// byte strings apart.
std::string escaped_raw_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && c != '%') {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Ids are paths with ill-formed UTF-8 replaced, so two names that differ only in such bytes
// would share one and the backend would keep only one of the notes. Those ids get the raw
// path as a suffix; names that are valid, or whose replaced form is unique, keep their id.
void make_ids_distinct(const std::vector<std::string>& paths, std::vector<SourceItem>& items) {
  std::map<std::string, size_t> uses;
  for (const SourceItem& item : items) ++uses[item.source_id];
  for (size_t i = 0; i < items.size(); ++i) {
    if (uses[items[i].source_id] > 1 && !is_valid_utf8(paths[i])) {
      items[i].source_id.push_back('#');
      items[i].source_id += escaped_raw_path(paths[i]);
    }
  }
}

}  // namespace

SourceStatus notes_status(const Environment& env) {
  const std::vector<std::string> roots = notes_roots(env);
  if (roots.empty()) return SourceStatus::not_found();
  const auto count = collect_note_files(roots, NOTES_LIMIT, env).size();
  return SourceStatus::readable(static_cast<int64_t>(count));
}

Result<std::vector<SourceItem>> read_note_items(std::optional<uint64_t> limit,
                                                const Environment& env) {
  const std::vector<std::string> roots = notes_roots(env);
  if (roots.empty()) return Error::not_found();
  const uint64_t cap = limit ? std::min(*limit, NOTES_LIMIT) : NOTES_LIMIT;
  std::vector<SourceItem> items;
  std::vector<std::string> item_paths;
  for (std::string& path : collect_note_files(roots, cap, env)) {
    if (std::optional<SourceItem> item = note_item(path, env)) {
      items.push_back(std::move(*item));
      item_paths.push_back(std::move(path));
    }
  }
  make_ids_distinct(item_paths, items);
  return items;
}

}  // namespace qnl
