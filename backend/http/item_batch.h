// Reading an item batch ({"kind", "source_id", "items": [SourceItem…]}) from a request body.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"

namespace qnl::backend {

// A validated batch, items in the order they arrived.
struct ItemBatch {
  std::string kind;
  std::string source_id;
  std::vector<SourceItem> items;
  // Items whose timestamp text could not be read; they are kept without one.
  size_t unreadable_timestamps = 0;
};

// Longest `kind` accepted; kinds become keys of the status breakdown.
inline constexpr size_t kMaxKindBytes = 64;

// A request body kept in blocks that the parser frees as it passes them, so that a large
// batch is not held twice (once as text, once as items).
class ChunkedBody {
 public:
  // Appends received bytes; false (nothing kept) when memory runs out.
  bool append(const char* data, size_t size) noexcept;
  size_t size() const { return size_; }

  // Reads the body once, front to back, dropping each block behind it.
  class Reader {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Reader() = default;  // the end
    explicit Reader(ChunkedBody& body) : body_(&body) {}
    reference operator*() const { return body_->blocks_.front()[body_->offset_]; }
    Reader& operator++() {
      body_->advance();
      return *this;
    }
    Reader operator++(int) {
      Reader before = *this;
      ++*this;
      return before;
    }
    // Only "has the end been reached" is compared: every reader of one body shares its place.
    bool operator==(const Reader& other) const { return at_end() == other.at_end(); }

   private:
    bool at_end() const { return body_ == nullptr || body_->blocks_.empty(); }
    ChunkedBody* body_ = nullptr;
  };

 private:
  void advance() {
    if (++offset_ == blocks_.front().size()) {
      blocks_.pop_front();
      offset_ = 0;
    }
  }

  std::deque<std::string> blocks_;  // none empty
  size_t offset_ = 0;               // read position in the front block
  size_t size_ = 0;
};

// Parses and validates `body` in one streaming pass without building a JSON tree. On failure
// the error is a read_error whose message names the field and the problem, for example
// "items[3].content: expected a string" or "body: not JSON (…)". Unknown keys are skipped;
// null counts as absent for optional fields; a key repeated in one object is refused. A
// timestamp string that is not a readable date-time is dropped and counted, not refused.
// Running out of memory is an internal error ("out of memory…"), never a read_error.
Result<ItemBatch> parse_item_batch(std::string_view body);
// The same, consuming `body` (its blocks are freed as the parse passes them).
Result<ItemBatch> parse_item_batch(ChunkedBody& body);

}  // namespace qnl::backend
