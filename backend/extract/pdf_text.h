// Reading the text of a PDF document with Poppler.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace qnl::backend {

// The text of every page in reading order, paragraphs separated by blank lines. Lines of a
// paragraph are joined with spaces (a word hyphenated across lines is joined whole); a line
// that ends a sentence and falls well short of the block's width ends its paragraph.
// read_error for bytes Poppler cannot open and for password-protected documents.
Result<std::string> pdf_to_text(std::string_view bytes);

// The paragraph joining above, applied to one page's text (lines separated by LF).
std::string join_pdf_lines(std::string_view page_text);

}  // namespace qnl::backend
