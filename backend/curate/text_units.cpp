/*
 * Splits UTF-8 text into words, tokens and emoji for the other curation steps. The scanning
 * functions go through for_each_code_point, which hands each callback a code point and its byte
 * range, so results are cut from the original bytes. The callbacks keep small state between code
 * points, which is why lower_words and count_words must finish their last word after the scan.
 */
#include "curate/text_units.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/unicode_text.h"

namespace qnl::backend {
namespace {

// Calls `visit(code_point, start, end)` for each code point; ill-formed bytes give a negative one.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macros work with int32_t offsets, so the text must be shorter than 2 GiB.
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(c, start, i);
  }
}

bool is_word_char(UChar32 c) {
  // Accepting diacritics keeps a word whole when an accent is stored as a separate combining mark
  // after its letter.
  return c >= 0 && (u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_DIACRITIC));
}

bool is_apostrophe(UChar32 c) { return c == '\'' || c == 0x2019; }

}  // namespace

void append_utf8(std::string& out, char32_t code_point) {
  char buffer[4];
  int32_t size = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), size, 4, static_cast<UChar32>(code_point), error);
  // Surrogates and values above 0x10FFFF set `error`, and `out` is then left unchanged.
  if (!error) out.append(buffer, static_cast<size_t>(size));
}

std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool pending_apostrophe = false;
  auto flush = [&] {
    if (!current.empty()) words.push_back(to_lower_unicode(current));
    current.clear();
    pending_apostrophe = false;
  };
  for_each_code_point(text, [&](UChar32 c, int32_t start, int32_t end) {
    if (is_word_char(c)) {
      // An apostrophe is written only once another word character follows, and always as the
      // straight one: "it’s" becomes "it's", while "dogs’ " becomes "dogs".
      if (pending_apostrophe) current.push_back('\'');
      pending_apostrophe = false;
      current.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    } else if (is_apostrophe(c) && !current.empty() && !pending_apostrophe) {
      pending_apostrophe = true;
    } else {
      flush();
    }
  });
  flush();
  return words;
}

size_t count_words(std::string_view text) {
  size_t count = 0;
  bool in_token = false;
  bool token_has_word = false;
  for_each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (in_token && token_has_word) ++count;
      in_token = false;
      token_has_word = false;
      return;
    }
    in_token = true;
    if (is_word_char(c)) token_has_word = true;
  });
  // Counts a last token that no whitespace closed. "well-known - yes" gives 2, since the lone dash
  // holds no word character.
  if (in_token && token_has_word) ++count;
  return count;
}

std::string normalized_text(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool space = false;
  for_each_code_point(text, [&](UChar32 c, int32_t start, int32_t end) {
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // Only notes that a space is due; it is written before the next visible character, so
      // leading and trailing whitespace never reach the result.
      space = !collapsed.empty();
      return;
    }
    if (space) collapsed.push_back(' ');
    space = false;
    collapsed.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  });
  return to_lower_unicode(collapsed);
}

bool is_emoji_code_point(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  if (c < 0x80) return false;  // ASCII digits, '#' and '*' carry the Emoji property but are text
  return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
         u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

std::vector<std::string> emoji_in(std::string_view text) {
  std::vector<std::string> found;
  for_each_code_point(text, [&](UChar32 c, int32_t start, int32_t end) {
    // Joined sequences come out as their parts, because the joiner between them is not an emoji
    // code point.
    if (c < 0 || !is_emoji_code_point(static_cast<char32_t>(c))) return;
    // Skin-tone modifiers are Emoji_Presentation too; they belong to the emoji before them.
    if (c >= 0x1F3FB && c <= 0x1F3FF) return;
    found.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  });
  return found;
}

}  // namespace qnl::backend
