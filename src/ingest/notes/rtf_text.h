// A crude RTF-to-text filter for notes: drops braces and control words, keeps the rest.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// Drops "{", "}" and control sequences (a backslash, ASCII letters, then digits and "-",
// then one optional space) and collapses Unicode White_Space runs to single spaces. Groups are
// not skipped: font-table text and the apostrophe and digits of hex escapes stay. Any bytes
// are accepted; ill-formed UTF-8 is copied through.
std::string rtf_to_text(std::string_view rtf);

}  // namespace qnl
