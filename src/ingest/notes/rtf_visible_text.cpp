#include "ingest/notes/rtf_visible_text.h"

#include "common/unicode_text.h"

namespace qnl {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit_or_minus(char c) { return (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string rtf_visible_text(std::string_view rtf) {
  // Every character that matters is ASCII, so working on bytes never splits a UTF-8 sequence
  // in a way the output could see: multi-byte characters are copied whole.
  std::string plain;
  plain.reserve(rtf.size());
  size_t i = 0;
  while (i < rtf.size()) {
    const char c = rtf[i];
    if (c == '{' || c == '}') {
      ++i;
    } else if (c == '\\') {
      ++i;
      while (i < rtf.size() && is_ascii_letter(rtf[i])) ++i;
      while (i < rtf.size() && is_digit_or_minus(rtf[i])) ++i;
      if (i < rtf.size() && rtf[i] == ' ') ++i;
      // Whatever ends the sequence goes round the loop again: a backslash starts another one.
    } else {
      plain.push_back(c);
      ++i;
    }
  }
  return collapse_unicode_white_space(plain);
}

}  // namespace qnl
