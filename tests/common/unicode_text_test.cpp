/*
 * Runs small tables of input and expected text through the UTF-8 helpers for trimming, collapsing,
 * repairing, validating and lower-casing. Functions that must agree are checked against each other
 * on the same input: both forms of trimming with the blank test, and the validity check with the
 * replacement. Ill-formed bytes appear in most tables, because the trimming and collapsing helpers
 * must pass them through unchanged while the repair replaces them. The tests share no state and
 * can run in any order.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qnl {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Ill-formed bytes count as text, so trimming stops at them. In the case with the cut-off tail, E2
// 80 could begin a line separator but is incomplete, so just the spaces around it go.
TEST(UnicodeText, TrimRemovesWhiteSpaceOfEveryKindAtBothEnds) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\r\n\v\f", ""},
      {"ascii", "  a b  ", "a b"},
      {"nbsp and ideographic space", "\u00A0\u3000x\u3000\u00A0", "x"},
      {"next line and line separator", "\u0085x\u2028", "x"},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"information separators stay", "\x1Fx\x1C", "\x1Fx\x1C"},
      {"inner runs untouched", " a \u00A0 b ", "a \u00A0 b"},
      {"ill-formed ends stay", "\xFF x \xC3", "\xFF x \xC3"},
      {"space before ill-formed tail", " \xE2\x80 ", "\xE2\x80"},
      {"four-byte character before trailing separator", "\U0001F600\u2028\u3000", "\U0001F600"},
      {"stray continuation bytes at the end", "a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.input), c.expected) << c.name;
    std::string in_place = c.input;
    trim_unicode_white_space_in_place(in_place);
    EXPECT_EQ(in_place, c.expected) << c.name;
    // A text is blank exactly when trimming leaves nothing, and that includes the empty text.
    EXPECT_EQ(is_blank_unicode(c.input), c.expected.empty()) << c.name;
  }
}

TEST(UnicodeText, CollapseJoinsPiecesWithOneSpace) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"blank", " \n\u3000 ", ""},
      {"runs of mixed space", "\n Hello\r\n\t\u00A0World \u2029", "Hello World"},
      {"ill-formed byte is a letter", "a\xFF \xFF b", "a\xFF \xFF b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collapse_unicode_white_space(c.input), c.expected) << c.name;
}

// Bytes that could still begin a valid character are replaced together, so E2 82 before "z" gives
// one mark. C0 can never start a character and A0 may not follow ED, so in those sequences every
// byte gets its own mark: two for C0 AF, three for ED A0 80.
TEST(UnicodeText, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  const std::string r = "\uFFFD";
  const TextCase cases[] = {
      {"valid kept", "caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"latin-1 byte", "caf\xE9.md", "caf" + r + ".md"},
      {"truncated three-byte", "\xE2\x82z", r + "z"},
      {"truncated at end", "x\xF0\x9F\x98", "x" + r},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.input), c.expected) << c.name;
}

// Full lower-casing depends on context and can change the length: a capital sigma at the end of a
// word becomes the final form, and U+0130 grows from two bytes to three. The Kelvin sign becomes a
// plain "k" here, yet the ASCII comparison must not take it for one.
TEST(UnicodeText, LowerCasingIsFullUnicodeWhileAsciiHelpersTouchOnlyAToZ) {
  const TextCase cases[] = {
      {"ascii", "ReadMe.MD", "readme.md"},
      {"latin", "\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},
      {"greek final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"dotted capital I grows", "\u0130", "i\u0307"},
      {"kelvin sign", "\u212A", "k"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.input), c.expected) << c.name;
  EXPECT_EQ(to_lower_ascii("\u00C4BC"), "\u00C4bc");
  EXPECT_TRUE(equals_ignoring_ascii_case("NODE_MODULES", "node_modules"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\u212Aey", "key"));
  EXPECT_FALSE(equals_ignoring_ascii_case("build", "builds"));
}

TEST(UnicodeText, ValidityAgreesWithReplacementAroundLongAsciiRuns) {
  // The ASCII runs are passed eight bytes at a time; a fault just inside or after one counts.
  const std::string run(13, 'a');
  // A run of 13 holds one step of eight bytes and five left over. The cases with 8 and 7 letters
  // put a cut-off sequence right after a step and a four-byte character across its edge.
  const std::string cases[] = {
      run,
      run + "\xC3\xA9" + run,
      run + "\xFF",
      run.substr(0, 8) + "\xC3",
      run + "\xE2\x82" + run,
      run.substr(0, 7) + "\xF0\x9F\x98\x80" + run,
      "\xED\xA0\x80" + run,
      run + "\xC0\xAF",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(is_valid_utf8(text), replace_invalid_utf8(text) == text) << text;
  }
  // The loop would also pass if both functions were wrong in the same way, so one valid and one
  // invalid case are fixed here. The indexes depend on the order of the table.
  EXPECT_TRUE(is_valid_utf8(cases[1]));
  EXPECT_FALSE(is_valid_utf8(cases[2]));
}

// 200 bytes go in and 300 come out, so a buffer of the input's size is too small for the result.
TEST(UnicodeText, LowerCasingLongTextNeedsTheSecondPass) {
  std::string upper;
  std::string lower;
  for (int i = 0; i < 100; ++i) {
    upper += "\u0130";  // two bytes in, three out
    lower += "i\u0307";
  }
  EXPECT_EQ(to_lower_unicode(upper), lower);
}

}  // namespace
}  // namespace qnl
