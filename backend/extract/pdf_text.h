// Reading the text of a PDF document with Poppler.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl::backend {

// How much of a PDF is read: Poppler runs one document at a time, so a hostile one must not
// hold it for long.
struct PdfBounds {
  int max_pages = 2000;
  std::chrono::milliseconds max_time{10000};  // checked between pages
  size_t max_text_bytes = 32u * 1024 * 1024;
};

// The text of every page in reading order, paragraphs separated by blank lines. Lines of a
// paragraph are joined with spaces (a word hyphenated across lines is joined whole); a line
// that ends a sentence and falls well short of the block's width ends its paragraph.
// read_error for bytes Poppler cannot open and for password-protected documents, and
// "document too large to read" past any of the bounds.
Result<std::string> pdf_to_text(std::string_view bytes, const PdfBounds& bounds = {});

// The paragraph joining above, applied to one page's text (lines separated by LF).
std::string join_pdf_lines(std::string_view page_text);

}  // namespace qnl::backend
