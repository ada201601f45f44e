/*
 * Turns the bytes of a text file into UTF-8 with LF line ends, and cuts text into paragraphs.
 * decode_text_file picks the encoding by byte-order mark, converts UTF-16 through ICU and
 * otherwise insists on valid UTF-8. Both entry points use the same line-end pass, so
 * split_paragraphs can search for LF alone.
 */
#include "extract/plain_text.h"

#include <unicode/ucnv.h>

#include "common/unicode_text.h"

namespace qnl::backend {
namespace {

Result<std::string> utf16_to_utf8(std::string_view bytes, const char* encoding) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding, &status);
  if (U_FAILURE(status)) return Error::read_error("not UTF-8 text");
  // A two-byte UTF-16 unit needs at most three UTF-8 bytes, so ten input bytes give at most 15 and
  // the buffer has 28.
  std::string out(bytes.size() * 2 + 8, '\0');
  const int32_t written =
      ucnv_toAlgorithmic(UCNV_UTF8, conv, out.data(), static_cast<int32_t>(out.size()),
                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status)) return Error::read_error("not UTF-8 text");
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // The LF of a CR LF pair is stepped over, so the pair gives one line end, while two lone CRs
      // give two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> decode_text_file(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    auto decoded = utf16_to_utf8(bytes.substr(2), "UTF-16LE");
    if (!decoded) return decoded;
    return unify_line_ends(*decoded);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    auto decoded = utf16_to_utf8(bytes.substr(2), "UTF-16BE");
    if (!decoded) return decoded;
    return unify_line_ends(*decoded);
  }
  if (!is_valid_utf8(bytes)) return Error::read_error("not UTF-8 text");
  return unify_line_ends(bytes);
}

std::vector<std::string> split_paragraphs(std::string_view text) {
  const std::string unified = unify_line_ends(text);
  std::vector<std::string> paragraphs;
  std::string current;
  auto flush = [&] {
    std::string trimmed = trim_unicode_white_space(current);
    if (!trimmed.empty()) paragraphs.push_back(std::move(trimmed));
    current.clear();
  };
  size_t start = 0;
  // The test is <= so that a last line without LF is also visited; start then becomes size + 1 and
  // the loop ends.
  while (start <= unified.size()) {
    size_t end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    const std::string_view line = std::string_view(unified).substr(start, end - start);
    if (is_blank_unicode(line)) {
      flush();
    } else {
      // Lines of one paragraph keep an LF between them: "a\nb\n\n\nc" gives "a\nb" and "c".
      if (!current.empty()) current.push_back('\n');
      current.append(line);
    }
    start = end + 1;
  }
  // The last paragraph may have no blank line after it to trigger the flush.
  flush();
  return paragraphs;
}

}  // namespace qnl::backend
