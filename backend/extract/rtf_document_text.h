// RTF read as a document (groups, skipped destinations, \uN escapes), not as visible text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl::backend {

// Deepest group nesting read; deeper documents are refused.
inline constexpr size_t kRtfMaxDepth = 4096;

// The document's text as UTF-8: paragraphs (\par) end in a blank line, \line gives a line
// break, \tab a tab. Font, colour and style tables, document information, pictures, objects,
// field instructions and every {\* …} destination are skipped. \'hh bytes are decoded in the
// code page of the current font (\fcharset, \cpg) or the document (\ansicpg, \mac, \pc, \pca);
// \uN gives the code unit N (negative N counts from 65536, surrogate pairs are joined) and its
// \ucN fallback characters are skipped. read_error when the bytes do not start with "{\rtf"
// or nest deeper than kRtfMaxDepth.
Result<std::string> rtf_document_text(std::string_view rtf);

}  // namespace qnl::backend
