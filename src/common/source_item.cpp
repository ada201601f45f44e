#include "common/source_item.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qnl {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Most text needs no escape: eight bytes at a time while none is a control byte, '"' or
    // '\\' (bit tricks that flag a byte below 0x20 or equal to either).
    while (i + 8 <= text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHigh = 0x8080808080808080ULL;
      const uint64_t quote = word ^ (kOnes * '"');
      const uint64_t backslash = word ^ (kOnes * '\\');
      const uint64_t flagged =
          ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~word & kHigh;
      if (flagged != 0) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

namespace {

// Writes "key":value pairs with the separating commas.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace comes from the destructor, so the writer's scope decides where its object
  // ends.
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_item_json(std::string& out, const SourceItem& item) {
  // Keys in ascending byte order, matching a sorted JSON object.
  ObjectWriter w(out);
  w.optional_text("author_identifier", item.author_identifier);
  w.text("content", item.content);
  // Tests presence, not the value: a known false is written as false, and only an unknown one is
  // left out.
  if (item.is_user) {
    w.key("is_user");
    out += *item.is_user ? "true" : "false";
  }
  if (!item.metadata.empty()) {
    w.key("metadata");
    // `m` must go out of scope before the next key of `w` is written; the end of this block closes
    // the metadata object.
    ObjectWriter m(out);  // std::map iterates in byte order already
    for (const auto& [k, v] : item.metadata) m.text(k, v);
  }
  w.text("source_id", item.source_id);
  w.text("source_type", item.source_type);
  w.optional_text("subject", item.subject);
  w.optional_text("thread_id", item.thread_id);
  w.optional_text("timestamp", item.timestamp);
}

std::string item_batch_json(const std::string& kind, const std::string& source_id,
                            const std::vector<SourceItem>& items) {
  std::string out;
  size_t estimate = 64;
  // Escapes and keys make an item longer than its content; a reserve that falls short copies
  // the whole body once more when it grows.
  for (const auto& item : items) {
    // For 800 bytes of content and a 20-byte id this adds 800 + 100 + 20 + 256 = 1176.
    estimate += item.content.size() + item.content.size() / 8 + item.source_id.size() + 256;
  }
  out.reserve(estimate);
  out += "{\"items\":[";
  // With no items the body still carries an empty array.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_item_json(out, items[i]);
  }
  out += "],\"kind\":";
  append_json_string(out, kind);
  out += ",\"source_id\":";
  append_json_string(out, source_id);
  out.push_back('}');
  return out;
}

}  // namespace qnl
