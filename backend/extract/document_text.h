// Uploaded documents: which format a file is, and its text as paragraphs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::backend {

// The reason given for a document past the bounds of what is read (zip bombs, huge PDFs).
inline constexpr std::string_view kDocumentTooLarge = "document too large to read";

enum class DocumentFormat { text, rtf, pdf, docx };

// "text", "rtf", "pdf" or "docx".
std::string_view format_name(DocumentFormat format);

// The lower-cased part of `filename` after its last dot; empty when there is none or the
// name starts with its only dot.
std::string file_extension(std::string_view filename);

// The format named by the extension (txt, text, md, markdown, mdx, rtf, pdf, docx, any case);
// for other names, the format the first bytes show (%PDF-, {\rtf, a zip); nullopt when neither.
std::optional<DocumentFormat> detect_format(std::string_view filename, std::string_view bytes);

// The document's paragraphs, each trimmed and non-empty. read_error with a description of
// what could not be read.
Result<std::vector<std::string>> extract_paragraphs(DocumentFormat format, std::string_view bytes);

}  // namespace qnl::backend
