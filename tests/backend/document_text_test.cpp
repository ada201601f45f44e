/*
 * Checks how document bytes become paragraphs: a format is chosen, text is pulled out, lines are
 * joined and split, and damaged or oversized input is refused with a known message. Some tests
 * take the whole path through extract_paragraphs; others call docx_to_text, pdf_to_text or
 * join_pdf_lines directly to reach a size bound or a single step. Word and PDF inputs are built in
 * memory by the fixture functions. Results are tested with ok() before they are dereferenced,
 * since a failed one carries an error instead of a value.
 */
#include "extract/document_text.h"

#include <gtest/gtest.h>

#include "document_fixtures.h"
#include "extract/docx_text.h"
#include "extract/pdf_text.h"
#include "extract/plain_text.h"

namespace qnl::backend {
namespace {

using Paragraphs = std::vector<std::string>;

// An extension settles the format whatever its case and whatever the bytes say: a.MD holding x is
// text, and old.doc is refused although it starts like a PDF. The rows without an extension fall
// back to the leading bytes.
TEST(DocumentFormat, ComesFromTheExtensionThenFromTheBytes) {
  struct Case {
    const char* filename;
    std::string bytes;
    std::optional<DocumentFormat> format;
  };
  const std::vector<Case> cases = {
      {"a.MD", "x", DocumentFormat::text},
      {"notes.markdown", "x", DocumentFormat::text},
      {"page.mdx", "x", DocumentFormat::text},
      {"t.txt", "x", DocumentFormat::text},
      {"letter.RTF", "x", DocumentFormat::rtf},
      {"report.pdf", "x", DocumentFormat::pdf},
      {"letter.docx", "x", DocumentFormat::docx},
      {"old.doc", "%PDF-1.4", std::nullopt},
      {"photo.jpg", "x", std::nullopt},
      {"no-extension", "%PDF-1.7 ...", DocumentFormat::pdf},
      {"no-extension", "{\\rtf1 x}", DocumentFormat::rtf},
      {"no-extension", std::string("PK\x03\x04", 4), DocumentFormat::docx},
      {"no-extension", "plain words", std::nullopt},
      {".hidden", "plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.filename, c.bytes), c.format) << c.filename;
}

TEST(PlainText, DecodesAndSplitsParagraphs) {
  struct Case {
    const char* name;
    std::string bytes;
    Paragraphs paragraphs;
  };
  // The UTF-16 rows pass a length because their NUL bytes would otherwise end the string early: a
  // two-byte mark and five two-byte units make 12. Lines of spaces or tabs count as blank. CRLF is
  // one line end, and a lone CR becomes a newline inside the paragraph.
  const std::vector<Case> cases = {
      {"blank lines separate", "one\ntwo\n\nthree", {"one\ntwo", "three"}},
      {"many blank lines and spaces", "\n\n  a  \n \n\t\nb\n\n", {"a", "b"}},
      {"CRLF and CR", "a\r\n\r\nb\rc", {"a", "b\nc"}},
      {"UTF-8 BOM dropped", "\xEF\xBB\xBFhello", {"hello"}},
      {"UTF-16LE with BOM", std::string("\xFF\xFEh\0i\0\n\0\n\0x\0", 12), {"hi", "x"}},
      {"UTF-16BE with BOM", std::string("\xFE\xFF\0h\0i", 6), {"hi"}},
      {"only whitespace", " \n\n ", {}},
  };
  for (const auto& c : cases) {
    auto paragraphs = extract_paragraphs(DocumentFormat::text, c.bytes);
    ASSERT_TRUE(paragraphs.ok()) << c.name << ": " << paragraphs.error().message;
    EXPECT_EQ(*paragraphs, c.paragraphs) << c.name;
  }
}

TEST(PlainText, RefusesTextThatIsNotUtf8) {
  // E9 opens a three-byte UTF-8 sequence, but a space follows instead of a continuation byte.
  auto paragraphs = extract_paragraphs(DocumentFormat::text, "caf\xE9 latin-1");
  ASSERT_FALSE(paragraphs.ok());
  EXPECT_EQ(paragraphs.error().message, "not UTF-8 text");
}

TEST(Docx, ReadsParagraphsTablesAndBreaks) {
  // Adjacent runs join without a gap, the empty paragraph yields no entry, and deleted text is
  // dropped while inserted text stays. The text box appears in both Choice and Fallback but must
  // be read once, and its paragraph comes out before the rest of the paragraph that encloses it.
  const std::string body =
      R"(<w:p><w:r><w:t xml:space="preserve">Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>)"
      R"(<w:p/>)"
      R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell one</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins></w:p>)"
      R"(<w:p><w:r><mc:AlternateContent><mc:Choice><w:txbxContent><w:p><w:r><w:t>in a box</w:t></w:r></w:p>)"
      R"(</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent><w:p><w:r><w:t>in a box</w:t></w:r></w:p>)"
      R"(</w:txbxContent></mc:Fallback></mc:AlternateContent><w:t>after the box</w:t></w:r></w:p>)";
  auto paragraphs = extract_paragraphs(DocumentFormat::docx, testing::make_docx(body));
  ASSERT_TRUE(paragraphs.ok()) << paragraphs.error().message;
  EXPECT_EQ(*paragraphs, (Paragraphs{"Hello world", "a\tb\nc", "cell one", "kept", "in a box",
                                     "after the box"}));
}

TEST(Docx, RefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"not a zip", "hello", "not a readable Word document"},
      {"zip without the document", testing::make_zip({{"other.xml", "<a/>"}}),
       "not a Word document"},
      {"document not XML", testing::make_zip({{"word/document.xml", "<w:document><w:p>"}}),
       "word/document.xml is not XML"},
  };
  for (const auto& c : cases) {
    auto text = docx_to_text(c.bytes);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_TRUE(text.error().message.starts_with(c.error_prefix))
        << c.name << ": " << text.error().message;
  }
}

TEST(Docx, StopsReadingAtTheSizeBound) {
  // The 5000 characters exceed 4096 and, with the XML around them, still fit in 8192. They
  // compress well, so it is the unpacked size that meets the bound, not the size of the archive.
  const std::string body = "<w:p><w:r><w:t>" + std::string(5000, 'x') + "</w:t></w:r></w:p>";
  const std::string docx = testing::make_docx(body);
  auto text = docx_to_text(docx, 4096);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, kDocumentTooLarge);
  EXPECT_TRUE(docx_to_text(docx, 8192).ok());
}

TEST(Docx, RefusesBombsWithoutExpandingThem) {
  struct Case {
    const char* name;
    std::string docx;
    std::string error;
  };
  // A few dozen KB that inflate past the bound; and entities that would expand a billion-fold.
  std::string paragraphs;
  // An empty paragraph takes six bytes, so the extra 1000 carry the XML nearly 6000 bytes past the
  // bound whatever its value.
  for (size_t i = 0; i < kDocxMaxXmlBytes / 6 + 1000; ++i) paragraphs += "<w:p/>";
  // Here &c; stands for ten &b; of eight &a; each. The expected answer is the not-XML error, not
  // the too-large one, so the refusal does not depend on the expanded size.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "lol"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><w:document><w:body><w:p><w:t>&c;</w:t></w:p></w:body></w:document>)";
  const std::vector<Case> cases = {
      {"inflates past the bound", testing::make_docx(paragraphs), std::string(kDocumentTooLarge)},
      {"entity expansion", testing::make_zip({{"word/document.xml", laughs}}),
       "word/document.xml is not XML"},
  };
  for (const auto& c : cases) {
    // Keeps the premise honest: the input is small, and only its unpacked or expanded form is
    // large.
    ASSERT_LT(c.docx.size(), 100u * 1024) << c.name;
    auto text = docx_to_text(c.docx);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_TRUE(text.error().message.starts_with(c.error))
        << c.name << ": " << text.error().message;
  }
}

TEST(Pdf, StopsAtItsPageTimeAndTextBounds) {
  const std::string pdf = testing::make_pdf({{"Page one."}, {"Page two."}, {"Page three."}});
  struct Case {
    const char* name;
    PdfBounds bounds;
  };
  // Each row tightens one bound and leaves the others at their defaults, so one cause is tested at
  // a time. Twelve bytes hold the first page's nine but not the second page as well.
  const std::vector<Case> cases = {
      {"too many pages", {.max_pages = 2}},
      {"out of time", {.max_time = std::chrono::milliseconds(0)}},
      {"too much text", {.max_text_bytes = 12}},
  };
  for (const auto& c : cases) {
    auto text = pdf_to_text(pdf, c.bounds);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().message, kDocumentTooLarge) << c.name;
  }
  // The same PDF passes with default bounds, which ties the refusals above to the bounds. A blank
  // line separates the pages.
  auto whole = pdf_to_text(pdf);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(*whole, "Page one.\n\nPage two.\n\nPage three.");
}

TEST(Pdf, ReadsPagesAndJoinsWrappedLines) {
  // The fixture draws these lines at equal spacing, so the break after the second line must be
  // found from the text lines themselves, not from a gap. The page change also ends a paragraph.
  const std::string pdf = testing::make_pdf({
      {"The first paragraph starts with a long line that", "wraps onto a second one.",
       "Then a new paragraph begins on its own line and", "ends right here."},
      {"Page two has one line."},
  });
  auto paragraphs = extract_paragraphs(DocumentFormat::pdf, pdf);
  ASSERT_TRUE(paragraphs.ok()) << paragraphs.error().message;
  EXPECT_EQ(*paragraphs,
            (Paragraphs{"The first paragraph starts with a long line that wraps onto a second one.",
                        "Then a new paragraph begins on its own line and ends right here.",
                        "Page two has one line."}));
}

TEST(Pdf, RefusesWhatPopplerCannotOpen) {
  auto text = pdf_to_text("%PDF-1.4 nothing else");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "not a readable PDF");
}

TEST(Pdf, JoinsHyphenatedWordsAndKeepsBlocksApart) {
  EXPECT_EQ(join_pdf_lines("a long line ending in a hyphen-\nated word that is long\n\nnext block"),
            "a long line ending in a hyphenated word that is long\n\nnext block");
  // Before a capital letter the hyphen stays and the line break becomes a space.
  EXPECT_EQ(join_pdf_lines("well-\nKnown"), "well- Known");
}

}  // namespace
}  // namespace qnl::backend
