// Reading the text of a Word (.docx) document: word/document.xml inside the zip.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "extract/document_text.h"

namespace qnl::backend {

// Largest word/document.xml read, uncompressed; guards against zip bombs. Eight MiB of
// markup is a very long document (hundreds of pages).
inline constexpr size_t kDocxMaxXmlBytes = 8u * 1024 * 1024;

// The body text: each paragraph (w:p, also in tables and text boxes) followed by a blank
// line, w:tab as a tab, w:br and w:cr as line breaks. Deleted text and the fallback copies
// of drawings (mc:Fallback) are left out. The XML is read as it streams out of the archive.
// read_error when the bytes are not a zip, hold no word/document.xml, or it is not XML
// (entity declarations included), or kDocumentTooLarge past `max_xml_bytes` uncompressed.
Result<std::string> docx_to_text(std::string_view bytes, size_t max_xml_bytes = kDocxMaxXmlBytes);

// The same walk over a document.xml text.
Result<std::string> document_xml_to_text(std::string_view xml);

}  // namespace qnl::backend
