/*
 * Recognises invisible marks by their raw UTF-8 bytes and strips them, from the front of a view or
 * throughout a copy. Both strippers advance by what mark_length returns.
 */
#include "ingest/chats/chat_marks.h"

namespace qnl {

size_t mark_length(std::string_view text) {
  // Each mark takes three bytes in UTF-8, so a shorter text cannot start with one.
  if (text.size() < 3) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;  // U+FEFF
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;  // U+2066-U+2069
  return 0;
}

std::string_view skip_marks(std::string_view text) {
  while (const size_t length = mark_length(text)) text.remove_prefix(length);
  return text;
}

std::string without_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const size_t length = mark_length(text)) {
      text.remove_prefix(length);
    } else if (text.starts_with("\xE2\x80\xAF")) {
      out.push_back(' ');
      text.remove_prefix(3);
    } else {
      // Copies one byte, so a longer character passes over several turns.
      out.push_back(text.front());
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qnl
