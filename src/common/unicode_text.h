// Unicode helpers over UTF-8 text, backed by ICU: trimming, case mapping, classification.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// True when `code_point` has the Unicode White_Space property (U+0020, U+00A0, U+3000, …).
bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing Unicode White_Space. Ill-formed UTF-8 at either end
// counts as non-space and stays; the middle is copied unchanged.
std::string trim_unicode_white_space(std::string_view text);

// trim_unicode_white_space without a copy: shortens `text` where it stands.
void trim_unicode_white_space_in_place(std::string& text);

// True when `text` is empty or consists only of Unicode White_Space.
bool is_blank_unicode(std::string_view text);

// Splits `text` at runs of Unicode White_Space and joins the non-empty pieces with one
// U+0020; ill-formed UTF-8 counts as non-space and is copied unchanged.
std::string collapse_unicode_white_space(std::string_view text);

// `text` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Full Unicode lower-casing in the root locale ("ÄÖ" -> "äö", "İ" -> "i̇"). Ill-formed
// sequences are copied unchanged.
std::string to_lower_unicode(std::string_view text);

// Lower-cases A-Z only; every other byte stays as it is.
std::string to_lower_ascii(std::string_view text);

// True when `a` and `b` are equal after lower-casing A-Z only.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace qnl
