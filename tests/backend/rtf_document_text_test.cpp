/*
 * Checks the conversion of RTF bytes to UTF-8 plain text by rtf_document_text. Small documents
 * each exercise one feature: skipped groups, character escapes, code pages or paragraph breaks.
 * The other tests cover the two refusals, input without the RTF signature and groups nested too
 * deeply, and compare the exact error message, so rewording one breaks them.
 */
#include "extract/rtf_document_text.h"

#include <gtest/gtest.h>

namespace qnl::backend {
namespace {

TEST(RtfDocumentText, ReadsText) {
  struct Case {
    const char* name;
    std::string rtf;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain paragraphs", R"({\rtf1\ansi Hello\par World})", "Hello\n\nWorld"},
      {"font and colour tables skipped",
       R"({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss\fcharset0 Helvetica;}}{\colortbl;\red255\green0\blue0;}\f0\fs24 Hi there})",
       "Hi there"},
      {"stylesheet and info skipped",
       R"({\rtf1{\stylesheet{\s0 Normal;}}{\info{\author Someone}{\title T}}Body})", "Body"},
      {"starred destination skipped",
       R"({\rtf1{\*\generator Writer 1.0;}{\*\unknownthing x{y}}Text})", "Text"},
      {"hex escapes in cp1252", R"({\rtf1\ansi\ansicpg1252 caf\'e9 \'93quoted\'94})",
       "café “quoted”"},
      {"unicode with fallback skipped", R"({\rtf1\uc1 na\u239?ve})", "naïve"},
      {"unicode with two fallback chars", R"({\rtf1\uc2 x\u8364\'80\'80y})", "x€y"},
      {"unicode without fallback", R"({\rtf1\uc0 \u8217 s})", "’s"},
      {"negative unicode", R"({\rtf1\uc1 \u-3913?})", "\xEF\x82\xB7"},
      {"surrogate pair joined", R"({\rtf1\uc1 \u-10179?\u-8704?})", "😀"},
      {"lone high surrogate", R"({\rtf1\uc1 \u-10179?x})", "\xEF\xBF\xBDx"},
      {"escaped braces and backslash", R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {"tab and line", R"({\rtf1 a\tab b\line c})", "a\tb\nc"},
      {"named quotes and dashes", R"({\rtf1 \ldblquote x\rdblquote \emdash y\endash z\rquote s})",
       "“x”—y–z’s"},
      {"non-breaking space", R"({\rtf1 a\~b})",
       "a\xC2\xA0"
       "b"},
      {"raw newlines ignored", "{\\rtf1 one\r\ntwo}", "onetwo"},
      {"escaped newline is a paragraph", "{\\rtf1 one\\\ntwo}", "one\n\ntwo"},
      {"picture skipped", R"({\rtf1 before{\pict\pngblip 89504e47}after})", "beforeafter"},
      {"field instruction skipped, result kept",
       R"({\rtf1 {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link text}}})", "link text"},
      {"bin data skipped", std::string("{\\rtf1 a{\\bin3 \x01}\x02}b}"), "ab"},
      {"list text skipped", R"({\rtf1{\listtext\'95\tab}Item one\par})", "Item one\n\n"},
      {"cyrillic font charset",
       R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0\fcharset0 Arial;}{\f1\fcharset204 Arial;}}\f1 \'cf\'f0\'e8\'e2\'e5\'f2\f0  ok})",
       "Привет ok"},
      {"shift-jis document page", R"({\rtf1\ansi\ansicpg932 \'82\'a0})", "あ"},
      {"mac roman", R"({\rtf1\mac \'8e})", "é"},
      {"control word delimiter space eaten", R"({\rtf1\b bold\b0  normal})", "bold normal"},
      {"unbalanced closing tolerated", R"({\rtf1 a}}b)", "ab"},
  };
  for (const auto& c : cases) {
    auto text = rtf_document_text(c.rtf);
    // ASSERT ends the whole test here, because the next line dereferences the result and needs a
    // value to be present.
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().message;
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(RtfDocumentText, RefusesWhatIsNotRtf) {
  // The signature must be the very first bytes: even two leading spaces before a valid header are
  // refused.
  for (const std::string bytes : {"", "hello", "{\\rtx1 a}", "  {\\rtf1 a}"}) {
    auto text = rtf_document_text(bytes);
    ASSERT_FALSE(text.ok()) << bytes;
    EXPECT_EQ(text.error().message, "not an RTF document") << bytes;
  }
}

TEST(RtfDocumentText, RefusesNestingBeyondTheBound) {
  // With the document's own brace, kRtfMaxDepth + 2 groups are open when x is reached. None is
  // closed, so the message check also proves that depth is what gets reported.
  const std::string deep = "{\\rtf1" + std::string(kRtfMaxDepth + 1, '{') + "x";
  auto text = rtf_document_text(deep);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "RTF groups nest too deeply");
  // This document nests 101 groups, all closed, and must still be read, so the bound cannot be
  // lowered below that.
  const std::string fine = "{\\rtf1" + std::string(100, '{') + "x" + std::string(100, '}') + "}";
  auto read = rtf_document_text(fine);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "x");
}

}  // namespace
}  // namespace qnl::backend
