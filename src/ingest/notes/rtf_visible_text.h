// The visible characters of an RTF note, by the notes rules: braces and control words go,
// every group's text stays (font tables too). Unlike a full RTF reader it skips no destination
// and decodes no escape, so note ids and contents stay as the backend has always seen them.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// Drops "{", "}" and control sequences (a backslash, ASCII letters, then digits and "-",
// then one optional space) and collapses Unicode White_Space runs to single spaces. Groups are
// not skipped: font-table text and the apostrophe and digits of hex escapes stay. Any bytes
// are accepted; ill-formed UTF-8 is copied through.
std::string rtf_visible_text(std::string_view rtf);

}  // namespace qnl
