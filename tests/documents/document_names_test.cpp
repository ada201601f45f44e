/*
 * Checks the text rules behind an upload: file name, extension, kind, source id and quoting of
 * form parameters. The kind is worked out from the extension, so the first test passes one result
 * into the next, as a caller would.
 */
#include "ingest/documents/document_names.h"

#include <gtest/gtest.h>

namespace qnl {
namespace {

TEST(DocumentNames, FileNameExtensionAndKind) {
  struct Case {
    const char* path;
    const char* file_name;
    const char* extension;
    const char* kind;
  } cases[] = {
      {"/u/a.MD", "a.MD", "md", "text"},
      {"/u/notes.markdown", "notes.markdown", "markdown", "text"},
      {"x.Txt", "x.Txt", "txt", "text"},
      {"/u/draft.MDX", "draft.MDX", "mdx", "text"},
      {"/u/old.RTF", "old.RTF", "rtf", "text"},
      {"/u/report.pdf", "report.pdf", "pdf", "document"},
      {"/u/letter.docx", "letter.docx", "docx", "document"},
      {"/u/README", "README", "", "document"},
      {"/u/.bashrc", ".bashrc", "", "document"},
      {"/u/archive.tar.gz", "archive.tar.gz", "gz", "document"},
      {"/u/caf\xE9.pdf", "upload", "pdf", "document"},
      {"/u/odd.\xE9", "upload", "", "document"},
      {"/u/\u00C9T\u00C9.MD", "\u00C9T\u00C9.MD", "md", "text"},
      {"/u/x.\u00C9", "x.\u00C9", "\u00E9", "document"},
      {"/", "upload", "", "document"},
      {"/u/..", "upload", "", "document"},
      {"", "upload", "", "document"},
      {"/u/dir/", "dir", "", "document"},
      {"/u/b.md/.", "b.md", "md", "text"},
  };
  // A name that is not valid UTF-8 becomes "upload", but its extension is judged separately:
  // caf\xE9.pdf keeps "pdf", while odd.\xE9 has none. A trailing slash or "/." is dropped, so
  // /u/b.md/. still names b.md.
  for (const auto& c : cases) {
    EXPECT_EQ(document_file_name(c.path), c.file_name) << c.path;
    EXPECT_EQ(document_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(document_kind(document_extension(c.path)), c.kind) << c.path;
  }
}

TEST(DocumentNames, SourceIdIsTheUtcSecond) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  // Fractions of a second are cut off, not rounded: 999 ms after 23:59:59 on 29 February 2024
  // still gives 235959, and the next full second gives 1 March.
  struct Case {
    Clock::time_point at;
    const char* id;
  } cases[] = {
      {Clock::time_point{}, "documents-19700101-000000"},
      {Clock::time_point{seconds(1709251199) + milliseconds(999)}, "documents-20240229-235959"},
      {Clock::time_point{seconds(1709251200)}, "documents-20240301-000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(documents_source_id(c.at), c.id) << c.id;
}

TEST(DocumentNames, QuotedParameterEscapesQuoteAndLineBreaks) {
  EXPECT_EQ(quoted_form_parameter("say \"hi\"\r\n.txt"), "\"say %22hi%22%0D%0A.txt\"");
  // A backslash and non-ASCII text pass through unchanged; the quote, CR and LF above become %22,
  // %0D and %0A because they would end or break the header line.
  EXPECT_EQ(quoted_form_parameter("back\\slash \u00E9.pdf"), "\"back\\slash \u00E9.pdf\"");
}

}  // namespace
}  // namespace qnl
