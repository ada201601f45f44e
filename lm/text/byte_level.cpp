/*
 * Translates between raw bytes and the printable spelling used by the vocabulary. Both directions
 * read one pair of tables, built on first use and constant afterwards.
 */
#include "text/byte_level.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace qnl::lm {
namespace {

// Printable Latin-1 bytes stand for themselves; the others take code points from U+0100 on.
struct Alphabet {
  std::array<char32_t, 256> char_of_byte{};
  // 188 bytes stand for themselves and 68 are moved, so the highest code point is 256 + 68 - 1 =
  // 323.
  std::array<int16_t, 324> byte_of_char{};  // indexed by code point, -1 when none

  Alphabet() {
    byte_of_char.fill(-1);
    char32_t next = 256;
    for (int byte = 0; byte < 256; ++byte) {
      const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
                             (byte >= 0xAE && byte <= 0xFF);
      // Moved bytes are numbered in byte order: byte 0 becomes U+0100, and the space, with 32
      // moved bytes before it, U+0120.
      const char32_t code_point = printable ? static_cast<char32_t>(byte) : next++;
      char_of_byte[byte] = code_point;
      byte_of_char[code_point] = static_cast<int16_t>(byte);
    }
  }
};

const Alphabet& alphabet() {
  static const Alphabet instance;
  return instance;
}

}  // namespace

std::string byte_level_decode(std::string_view token) {
  const auto& table = alphabet();
  std::string bytes;
  bytes.reserve(token.size());
  const auto* text = reinterpret_cast<const uint8_t*>(token.data());
  const auto length = static_cast<int32_t>(token.size());
  int32_t at = 0;
  while (at < length) {
    const int32_t start = at;
    UChar32 code_point = 0;
    // Moves `at` past one character; ill-formed UTF-8 gives a negative code point, and its bytes
    // are then copied unchanged.
    U8_NEXT(text, at, length, code_point);
    if (code_point >= 0 && static_cast<std::size_t>(code_point) < table.byte_of_char.size() &&
        table.byte_of_char[code_point] >= 0) {
      bytes.push_back(static_cast<char>(table.byte_of_char[code_point]));
    } else {
      bytes.append(token.substr(start, at - start));
    }
  }
  return bytes;
}

std::string byte_level_encode(std::string_view bytes) {
  const auto& table = alphabet();
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const char32_t code_point = table.char_of_byte[static_cast<uint8_t>(byte)];
    if (code_point < 0x80) {
      text.push_back(static_cast<char>(code_point));
    } else {
      // Two UTF-8 bytes are enough for code points up to 323. The space, U+0120, becomes C4 A0.
      text.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }
  return text;
}

}  // namespace qnl::lm
