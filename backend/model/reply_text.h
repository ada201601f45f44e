// Small text rules of the language model's replies: how a reply is compared with rejected ones,
// where its last whole sentence ends, and its first letter in the person's case.
#pragma once

#include <string>
#include <string_view>

namespace qnl::model {

// Lower-case ASCII with runs of white space as one space and none at the ends.
std::string normalized(std::string_view text);

// Where the last whole sentence of `text` ends: just after its . ! or ? (before a space, a
// quote, a bracket or the end), or at a line break; 0 when it has none.
size_t last_sentence_end(std::string_view text);

// `text` with its first letter in lower case ("I" too: this is for people who write so),
// unless its first word carries another capital (an acronym, or a name like "McCoy").
std::string lower_first_letter(std::string text);

// Whether `text` has a stuck run: one punctuation character five or more times in a row.
bool has_stutter(std::string_view text);

}  // namespace qnl::model
