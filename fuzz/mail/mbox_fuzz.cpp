// Any bytes through the mbox splitter, whole and in pieces, and each message into an item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_text.h"
#include "ingest/mail/mail_item.h"
#include "ingest/mail/mbox.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> split(std::string_view bytes, size_t piece, size_t max) {
  std::vector<std::string> messages;
  qnl::MboxSplitter splitter(max, [&](std::string_view message) {
    messages.emplace_back(message);
    return true;
  });
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    check(splitter.feed(bytes.substr(pos, piece)));
  }
  check(splitter.finish());
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the read piece and the message bound, so both edges are met.
  const size_t piece = 1 + data[0] % 64;
  const size_t max = 1 + static_cast<size_t>(data[1]) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::vector<std::string> whole = split(bytes, bytes.size() + 1, max);
  check(split(bytes, piece, max) == whole);
  size_t total = 0;
  for (const std::string& message : whole) {
    check(!message.empty() && message.size() <= max);
    total += message.size();
  }
  check(total <= bytes.size());

  for (const std::string& message : whole) {
    if (const auto item = qnl::mail_item_from_message("fuzz", message)) {
      check(!item->content.empty() && qnl::is_valid_utf8(item->content));
      for (const auto& [key, value] : item->metadata) check(qnl::is_valid_utf8(value));
    }
  }
  return 0;
}
