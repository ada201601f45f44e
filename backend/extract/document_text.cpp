/*
 * Decides which format an uploaded file has and turns its bytes into paragraphs. detect_format
 * looks at the name first and at the leading bytes only when there is no extension;
 * extract_paragraphs then takes the chosen format, runs the matching reader, checks the encoding
 * and splits the text.
 */
#include "extract/document_text.h"

#include "common/unicode_text.h"
#include "extract/docx_text.h"
#include "extract/pdf_text.h"
#include "extract/plain_text.h"
#include "extract/rtf_document_text.h"

namespace qnl::backend {

std::string_view format_name(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::text: return "text";
    case DocumentFormat::rtf: return "rtf";
    case DocumentFormat::pdf: return "pdf";
    case DocumentFormat::docx: return "docx";
  }
  return "text";
}

std::string file_extension(std::string_view filename) {
  const size_t slash = filename.find_last_of("/\\");
  // Directories go first, so the dot in "v1.2/readme" is not mistaken for the start of an
  // extension.
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return to_lower_ascii(filename.substr(dot + 1));
}

std::optional<DocumentFormat> detect_format(std::string_view filename, std::string_view bytes) {
  const std::string ext = file_extension(filename);
  if (ext == "txt" || ext == "text" || ext == "md" || ext == "markdown" || ext == "mdx")
    return DocumentFormat::text;
  if (ext == "rtf") return DocumentFormat::rtf;
  if (ext == "pdf") return DocumentFormat::pdf;
  if (ext == "docx") return DocumentFormat::docx;
  // An unknown extension is final: "photo.jpg" is refused even if its bytes begin with %PDF-.
  if (!ext.empty()) return std::nullopt;
  if (bytes.starts_with("%PDF-")) return DocumentFormat::pdf;
  if (bytes.starts_with("{\\rtf")) return DocumentFormat::rtf;
  // This signature fits other zip files too; docx_to_text later rejects one without
  // word/document.xml.
  if (bytes.starts_with("PK\x03\x04")) return DocumentFormat::docx;
  return std::nullopt;
}

Result<std::vector<std::string>> extract_paragraphs(DocumentFormat format, std::string_view bytes) {
  // Starting as an error covers a format value that matches no case.
  Result<std::string> text = Error::read_error("unsupported format");
  switch (format) {
    case DocumentFormat::text: text = decode_text_file(bytes); break;
    case DocumentFormat::rtf: text = rtf_document_text(bytes); break;
    case DocumentFormat::pdf: text = pdf_to_text(bytes); break;
    case DocumentFormat::docx: text = docx_to_text(bytes); break;
  }
  if (!text) return std::move(text).error();
  if (!is_valid_utf8(*text)) return Error::read_error("the text is not valid UTF-8");
  return split_paragraphs(*text);
}

}  // namespace qnl::backend
