/*
 * Runs RTF snippets through rtf_visible_text and compares each result with the exact text
 * expected. The rows describe a filter that drops control sequences and braces but does not
 * interpret them, so a font name inside a font table still comes out as text.
 */
#include "ingest/notes/rtf_visible_text.h"

#include <gtest/gtest.h>

namespace qnl {
namespace {

TEST(RtfVisibleText, FiltersControlSequencesAndBraces) {
  // The first two rows differ only in what follows \par: a space ends the control word and is
  // swallowed, giving "HelloWorld", while a newline survives as white space and collapses to one
  // space.
  struct Case {
    const char* name;
    const char* rtf;
    const char* text;
  } cases[] = {
      {"line break after a control word", "{\\rtf1\\ansi Hello\\par\nWorld}", "Hello World"},
      {"control word glues runs", "{\\rtf1\\ansi Hello\\par World}", "HelloWorld"},
      {"font table text stays", "{\\rtf1{\\fonttbl\\f0\\fswiss Helvetica;}\\f0 Hi}",
       "Helvetica;Hi"},
      {"hex escape keeps apostrophe and digits", "caf\\'e9", "caf'e9"},
      {"escaped braces vanish", "a\\{b\\}c", "abc"},
      {"escaped backslash starts another sequence", "a\\\\b c", "ac"},
      {"negative parameter", "\\li-720 text", "text"},
      {"digits before letters end the sequence", "\\1abc", "abc"},
      {"only one space eaten", "\\b  bold", "bold"},
      {"symbol after backslash is copied", "a\\~b\\-c", "a~bc"},
      {"trailing backslash", "end\\", "end"},
      {"white space collapsed", "\n\t one \u00A0\u3000 two \r\n", "one two"},
      {"non-ascii copied whole", "{\\b \u00E9t\u00E9} \U0001F600", "\u00E9t\u00E9 \U0001F600"},
      {"starred destination keeps its star", "{\\rtf1\\ansi{\\*\\generator x}}", "*x"},
      {"only markup", "{\\rtf1\\ansi\\deff0}", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_visible_text(c.rtf), c.text) << c.name;
}

}  // namespace
}  // namespace qnl
