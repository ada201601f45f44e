// One unit of the user's writing as sent to the backend, and its compact JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qnl {

struct SourceItem {
  std::string source_type;
  std::string source_id;
  std::string content;                   // never empty in an item a source emits
  std::optional<std::string> timestamp;  // RFC 3339
  std::optional<std::string> thread_id;
  std::optional<std::string> author_identifier;
  std::optional<bool> is_user;
  std::optional<std::string> subject;
  std::map<std::string, std::string> metadata;  // left out of the JSON when empty

  friend bool operator==(const SourceItem&, const SourceItem&) = default;
};

// Appends the item as a compact JSON object with keys in ascending byte order,
// absent fields left out. All texts must be valid UTF-8.
void append_item_json(std::string& out, const SourceItem& item);

// The body of one post: {"items":[...],"kind":…,"source_id":…}, compact.
std::string item_batch_json(const std::string& kind, const std::string& source_id,
                            const std::vector<SourceItem>& items);

// Appends `text` as a JSON string literal, escaped the way nlohmann::json dumps it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qnl
