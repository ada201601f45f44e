// Word-level views of UTF-8 text shared by the curation steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qnl::backend {

// Lower-cased words: runs of letters, digits and inner apostrophes ("don't" stays one word).
// Ill-formed UTF-8 separates words.
std::vector<std::string> lower_words(std::string_view text);

// Number of whitespace-separated tokens that hold at least one letter or digit.
size_t count_words(std::string_view text);

// Lower-cased, whitespace runs collapsed to one space, trimmed: equal for texts that differ
// only in case or spacing.
std::string normalized_text(std::string_view text);

// True for code points drawn as emoji (Extended_Pictographic or Emoji_Presentation), not
// digits, '#' or '*'.
bool is_emoji_code_point(char32_t code_point);

// The emoji characters of `text`, in order, each as its UTF-8 text (modifiers and joiners dropped).
std::vector<std::string> emoji_in(std::string_view text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qnl::backend
