/*
 * Plain byte-by-byte scans over reply text that keep no state between calls; letter case and
 * character classes come from the C library, so each char is cast to unsigned char first to keep
 * negative values out of it.
 */
#include "model/reply_text.h"

#include <algorithm>
#include <cctype>

namespace qnl::model {

std::string normalized(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A gap is only noted here and written before the next visible character, so leading and
      // trailing space vanish: " Hi \n there " gives "hi there".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

size_t last_sentence_end(std::string_view text) {
  const auto closing = [](char c) { return c == '"' || c == '\'' || c == ')'; };
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '\n') return i;
    if (c != '.' && c != '!' && c != '?') continue;
    size_t end = i + 1;
    while (end < text.size() && closing(text[end])) ++end;
    // A mark inside a token, as in "3.5", is passed over; in "Hi (ok.) yes" the result is 8, just
    // after the bracket.
    if (end == text.size() || std::isspace(static_cast<unsigned char>(text[end]))) return end;
  }
  return 0;
}

std::string lower_first_letter(std::string text) {
  const auto first = std::find_if(
      text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  if (first == text.end() || !std::isupper(static_cast<unsigned char>(*first))) return text;
  const auto word_end = std::find_if(first, text.end(), [](char c) {
    return !std::isalnum(static_cast<unsigned char>(c)) && c != '\'';
  });
  const std::string_view word(&*first, static_cast<size_t>(word_end - first));
  if (std::any_of(word.begin() + 1, word.end(),
                  [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
    return text;
  *first = static_cast<char>(std::tolower(static_cast<unsigned char>(*first)));
  return text;
}

bool has_stutter(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    run = i > 0 && text[i] == text[i - 1] ? run + 1 : 1;
    // Letters may repeat freely: "sooooo" passes, "....." does not.
    if (run >= 5 && std::ispunct(c)) return true;
  }
  return false;
}

}  // namespace qnl::model
