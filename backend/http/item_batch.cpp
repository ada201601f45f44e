/*
 * Turns a request body into an ItemBatch through nlohmann's event parser, checking values as they
 * arrive. Both parse_item_batch overloads go through parse_batch, which runs a BatchSax over two
 * iterators and turns its outcome into a batch or an error. BatchSax is a state machine: place_
 * says which level the next event belongs to, a key event picks the field, and the value event
 * after it stores, skips or refuses the value. The first refusal is kept and stops the parse.
 * ChunkedBody::append fills the blocks that the second overload reads and frees, so appending has
 * to be finished before parsing.
 */
#include "http/item_batch.h"

#include <nlohmann/json.hpp>

#include <bitset>
#include <optional>

#include "storage/time_text.h"

namespace qnl::backend {
namespace {

using Json = nlohmann::json;

// The numeric values index item_seen_: source_type is bit 0 and metadata bit 8. unknown would be
// 9, past the end of that bitset, so it has to stay last and be tested for before indexing. A new
// field goes before it, with a wider bitset and a row in item_field.
enum class ItemField {
  source_type,
  source_id,
  content,
  timestamp,
  thread_id,
  author_identifier,
  is_user,
  subject,
  metadata,
  unknown
};

// Exact, case-sensitive match by linear scan; a key that is not in the table is reported as
// unknown, and its value is later skipped.
ItemField item_field(std::string_view key) {
  static constexpr std::pair<std::string_view, ItemField> kFields[] = {
      {"source_type", ItemField::source_type}, {"source_id", ItemField::source_id},
      {"content", ItemField::content},         {"timestamp", ItemField::timestamp},
      {"thread_id", ItemField::thread_id},     {"author_identifier", ItemField::author_identifier},
      {"is_user", ItemField::is_user},         {"subject", ItemField::subject},
      {"metadata", ItemField::metadata},
  };
  for (const auto& [name, field] : kFields) {
    if (name == key) return field;
  }
  return ItemField::unknown;
}

// Where the parser is: each level of the document it understands, plus skipping of values
// under keys it does not know.
enum class Place { start, top, top_value, items, item, item_value, metadata, metadata_value, done };

// Receives the parser's events. Each callback returns true to go on or false to stop, and a false
// from a refused value comes with error set through fail().
class BatchSax {
 public:
  std::optional<std::string> error;
  ItemBatch batch;

  bool null() { return scalar(Kind::null); }
  bool boolean(bool value) {
    bool_value_ = value;
    return scalar(Kind::boolean);
  }
  // No field takes a number, so the value itself is dropped and just its kind is passed on, which
  // is enough to refuse it or to ignore it under an unknown key.
  bool number_integer(Json::number_integer_t) { return scalar(Kind::number); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Kind::number); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(Kind::number); }
  bool binary(Json::binary_t&) { return scalar(Kind::number); }
  bool string(std::string& value) {
    // Points at the parser's own string, which is good just for this callback; scalar() has to
    // move the text out before returning.
    string_value_ = &value;
    return scalar(Kind::string);
  }

  bool start_object(std::size_t) {
    // Inside a skipped value the contents do not matter, but each nested opening must be counted
    // so that the matching close ends the skip.
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (place_) {
      case Place::start: place_ = Place::top; return true;
      case Place::items:
        // The item is appended when its brace opens, so until it closes batch.items.back() is the
        // one being filled and its index is size() - 1.
        batch.items.emplace_back();
        item_seen_.reset();
        place_ = Place::item;
        return true;
      case Place::item_value:
        if (current_field_ == ItemField::metadata) {
          place_ = Place::metadata;
          return true;
        }
        return start_skip_or_fail();
      default: return start_skip_or_fail();
    }
  }

  bool end_object() {
    if (skip_depth_ > 0) return end_skip();
    switch (place_) {
      case Place::top: return finish_top();
      case Place::item: return finish_item();
      case Place::metadata: place_ = Place::item; return true;
      default: return fail("body", "unexpected end of object");
    }
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (place_ == Place::top_value && top_key_ == "items") {
      place_ = Place::items;
      return true;
    }
    return start_skip_or_fail();
  }

  bool end_array() {
    if (skip_depth_ > 0) return end_skip();
    if (place_ == Place::items) {
      place_ = Place::top;
      return true;
    }
    return fail("body", "unexpected end of array");
  }

  bool key(std::string& name) {
    // Keys inside a skipped value must not touch top_key_ or current_key_, and they are not
    // checked for duplicates.
    if (skip_depth_ > 0) return true;
    switch (place_) {
      case Place::top:
        top_key_ = name;
        if (top_key_ == "kind" || top_key_ == "source_id" || top_key_ == "items") {
          // The same numbering as kNames in finish_top: 0 is kind, 1 is source_id, 2 is items. The
          // two must change together.
          const size_t index = top_key_ == "kind" ? 0 : top_key_ == "source_id" ? 1 : 2;
          if (top_seen_[index]) return fail(top_key_, "duplicate key");
          top_seen_[index] = true;
        }
        place_ = Place::top_value;
        return true;
      case Place::item: {
        current_key_ = name;
        current_field_ = item_field(name);
        if (current_field_ != ItemField::unknown) {
          const auto index = static_cast<size_t>(current_field_);
          if (item_seen_[index]) return fail(item_path(current_key_), "duplicate key");
          item_seen_[index] = true;
        }
        place_ = Place::item_value;
        return true;
      }
      case Place::metadata:
        metadata_key_ = name;
        // The map itself shows repeats here, because a metadata value is stored before the next
        // key arrives.
        if (batch.items.back().metadata.contains(name)) {
          return fail(item_path("metadata." + name), "duplicate key");
        }
        place_ = Place::metadata_value;
        return true;
      default: return fail("body", "unexpected key");
    }
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // A syntax error does not replace a problem that was recorded earlier.
    if (!error) {
      std::string what = ex.what();
      // nlohmann's messages start with "[json.exception.parse_error.101] parse error at …".
      if (const auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
      error = "body: not JSON at byte " + std::to_string(position) + " (" + what + ")";
    }
    return false;
  }

 private:
  enum class Kind { null, boolean, number, string };

  // Handles every value that is not an object or array. place_ goes back to the enclosing object
  // before the value is checked, so that the next key or closing brace is read at the right level.
  bool scalar(Kind kind) {
    if (skip_depth_ > 0) return true;
    switch (place_) {
      case Place::start: return fail("body", "expected a JSON object");
      case Place::top_value: {
        place_ = Place::top;
        if (top_key_ == "kind") return top_text(kind, batch.kind);
        if (top_key_ == "source_id") return top_text(kind, batch.source_id);
        if (top_key_ == "items") return fail("items", "expected an array");
        return true;
      }
      case Place::items: {
        // The offending element was never appended, so its index is size(), not size() - 1: after
        // three good items, a bare 5 is reported as items[3].
        return fail("items[" + std::to_string(batch.items.size()) + "]", "expected an object");
      }
      case Place::item_value: place_ = Place::item; return item_scalar(kind);
      case Place::metadata_value:
        place_ = Place::metadata;
        if (kind != Kind::string)
          return fail(item_path("metadata." + metadata_key_), "expected a string");
        batch.items.back().metadata[metadata_key_] = std::move(*string_value_);
        return true;
      default: return fail("body", "unexpected value");
    }
  }

  bool top_text(Kind kind, std::string& out) {
    if (kind != Kind::string) return fail(top_key_, "expected a string");
    if (string_value_->empty()) return fail(top_key_, "empty");
    // Measured in bytes, not characters: a kind of 64 bytes passes and one of 65 is refused.
    if (top_key_ == "kind" && string_value_->size() > kMaxKindBytes) {
      return fail(top_key_, "longer than " + std::to_string(kMaxKindBytes) + " bytes");
    }
    out = std::move(*string_value_);
    return true;
  }

  bool item_scalar(Kind kind) {
    SourceItem& item = batch.items.back();
    const std::string path = item_path(current_key_);
    if (current_field_ == ItemField::unknown) return true;
    // For the three required fields null is not "absent": it falls through to the string check
    // below and is refused.
    const bool optional = current_field_ != ItemField::source_type &&
                          current_field_ != ItemField::source_id &&
                          current_field_ != ItemField::content;
    if (kind == Kind::null && optional) {
      // Clears the bit that key() set, so the field counts as not given and a later non-null value
      // for it in the same item is still accepted.
      item_seen_.reset(static_cast<size_t>(current_field_));
      return true;
    }
    if (current_field_ == ItemField::is_user) {
      if (kind != Kind::boolean) return fail(path, "expected true or false");
      item.is_user = bool_value_;
      return true;
    }
    if (current_field_ == ItemField::metadata) return fail(path, "expected an object");
    if (kind != Kind::string) return fail(path, "expected a string");
    std::string& value = *string_value_;
    switch (current_field_) {
      case ItemField::source_type: item.source_type = std::move(value); break;
      case ItemField::source_id: item.source_id = std::move(value); break;
      case ItemField::content:
        if (value.empty()) return fail(path, "empty");
        item.content = std::move(value);
        break;
      case ItemField::timestamp:
        // One odd date must not cost the whole batch: the item is kept without it.
        if (!parse_rfc3339_ms(value)) {
          ++batch.unreadable_timestamps;
          break;
        }
        item.timestamp = std::move(value);
        break;
      case ItemField::thread_id: item.thread_id = std::move(value); break;
      case ItemField::author_identifier: item.author_identifier = std::move(value); break;
      case ItemField::subject: item.subject = std::move(value); break;
      default: break;
    }
    return true;
  }

  // Looks at the seen bits, not at the stored text. An item of {} therefore fails as
  // "items[0].source_type: missing", source_type being first in the list.
  bool finish_item() {
    static constexpr std::pair<ItemField, const char*> kRequired[] = {
        {ItemField::source_type, "source_type"},
        {ItemField::source_id, "source_id"},
        {ItemField::content, "content"}};
    for (const auto& [field, name] : kRequired) {
      if (!item_seen_[static_cast<size_t>(field)]) return fail(item_path(name), "missing");
    }
    place_ = Place::items;
    return true;
  }

  bool finish_top() {
    static constexpr const char* kNames[] = {"kind", "source_id", "items"};
    // Presence is all that is checked, so "items": [] passes and gives a batch without items.
    for (size_t i = 0; i < 3; ++i) {
      if (!top_seen_[i]) return fail(kNames[i], "missing");
    }
    place_ = Place::done;
    return true;
  }

  // Reached when an object or array opens where none is wanted. Under an unknown key it starts a
  // skip, with place_ already set back to the enclosing object. For "x": {"a": [1]} the depth goes
  // 1, 2, 1, 0, and the next event is then read normally at that level.
  bool start_skip_or_fail() {
    switch (place_) {
      case Place::top_value:
        place_ = Place::top;
        if (top_key_ == "kind" || top_key_ == "source_id")
          return fail(top_key_, "expected a string");
        if (top_key_ == "items") return fail("items", "expected an array");
        break;
      case Place::items:
        return fail("items[" + std::to_string(batch.items.size()) + "]", "expected an object");
      case Place::item_value:
        place_ = Place::item;
        if (current_field_ == ItemField::is_user)
          return fail(item_path(current_key_), "expected true or false");
        if (current_field_ != ItemField::unknown)
          return fail(item_path(current_key_), "expected a string");
        break;
      // Metadata is flat text: a nested object or array is refused even though its key is free to
      // choose.
      case Place::metadata_value:
        return fail(item_path("metadata." + metadata_key_), "expected a string");
      case Place::start: return fail("body", "expected a JSON object");
      default: return fail("body", "unexpected value");
    }
    skip_depth_ = 1;
    return true;
  }

  bool end_skip() {
    --skip_depth_;
    return true;
  }

  // Valid once an item has been started, since it names the last one: with four items begun,
  // "content" gives "items[3].content".
  std::string item_path(const std::string& key) const {
    return "items[" + std::to_string(batch.items.size() - 1) + "]." + key;
  }

  // Keeps the first problem and returns false, so a callback can report and stop the parse in one
  // statement.
  bool fail(const std::string& field, const std::string& problem) {
    if (!error) error = field + ": " + problem;
    return false;
  }

  Place place_ = Place::start;
  // Objects and arrays still open inside the value being skipped; 0 means events are handled by
  // place_.
  int skip_depth_ = 0;
  std::string top_key_;
  std::bitset<3> top_seen_;
  std::string current_key_;
  ItemField current_field_ = ItemField::unknown;
  std::bitset<9> item_seen_;
  std::string metadata_key_;
  std::string* string_value_ = nullptr;
  bool bool_value_ = false;
};

template <typename Input>
Result<ItemBatch> parse_batch(Input first, Input last) {
  BatchSax sax;
  bool parsed = false;
  try {
    // strict makes text after the closing brace an error too: the parser reports it through
    // parse_error, even though finish_top had accepted the batch.
    parsed = Json::sax_parse(first, last, &sax, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::bad_alloc&) {
    // Not the client's fault: the body may be fine, the service is short of memory now.
    return Error::internal("out of memory reading the body");
  } catch (const std::exception& ex) {
    if (!sax.error) sax.error = std::string("body: not JSON (") + ex.what() + ")";
  }
  if (!parsed || sax.error) {
    return Error::read_error(sax.error ? *sax.error : std::string("body: not JSON"));
  }
  return std::move(sax.batch);
}

}  // namespace

// Fills the last block to its capacity before opening another, so a block never reallocates and
// received bytes are not moved again. With capacities of exactly 1 MiB, 2.5 MiB arrive as blocks
// of 1, 1 and 0.5 MiB. A size of 0 opens no block, since Reader relies on the front block holding
// a byte.
bool ChunkedBody::append(const char* data, size_t size) noexcept {
  constexpr size_t kBlockBytes = size_t{1} << 20;
  try {
    while (size > 0) {
      // Compares with the real capacity because reserve may give more than was asked for.
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        blocks_.emplace_back().reserve(kBlockBytes);
      }
      std::string& block = blocks_.back();
      const size_t n = std::min(size, block.capacity() - block.size());
      block.append(data, n);
      data += n;
      size -= n;
      size_ += n;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Result<ItemBatch> parse_item_batch(std::string_view body) {
  return parse_batch(body.begin(), body.end());
}

// The default Reader is the end mark. A parse that stops early has already freed the blocks it
// passed, so the body cannot be parsed a second time.
Result<ItemBatch> parse_item_batch(ChunkedBody& body) {
  return parse_batch(ChunkedBody::Reader(body), ChunkedBody::Reader());
}

}  // namespace qnl::backend
