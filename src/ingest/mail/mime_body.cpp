#include "ingest/mail/mime_body.h"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/unicode_text.h"
#include "ingest/mail/html_text.h"
#include "ingest/mail/mime_library.h"

namespace qnl {

namespace {

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The first text/plain and the first text/html part that a reader sees as the body.
struct TextParts {
  GMimePart* plain = nullptr;
  GMimePart* html = nullptr;
};

// An attachment is not what the sender wrote here, even when it is text.
bool is_attached_part(GMimePart* part) {
  return g_mime_part_is_attachment(part) || g_mime_part_get_filename(part) != nullptr;
}

// True when `type` is text/plain, or `declared` (the raw Content-Type value) is not a type at
// all: RFC 2045 reads a value without "type/subtype" as plain text, where the library reads it
// as octets.
bool is_plain_text(GMimeContentType* type, const char* declared) {
  if (g_mime_content_type_is_type(type, "text", "plain")) return true;
  if (!declared) return false;
  const std::string_view value(declared);
  return value.substr(0, value.find(';')).find('/') == std::string_view::npos;
}

// Walks the parts in order (without recursion: the nesting is the sender's to choose),
// passing over attachments and forwarded messages.
TextParts find_text_parts(GMimeObject* top) {
  TextParts found;
  std::vector<GMimeObject*> pending = {top};
  while (!pending.empty() && !found.plain) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        pending.push_back(g_mime_multipart_get_part(multipart, i));
      }
      continue;
    }
    if (!GMIME_IS_PART(object)) continue;
    GMimePart* part = GMIME_PART(object);
    if (is_attached_part(part)) continue;
    if (is_plain_text(g_mime_object_get_content_type(object),
                      g_mime_object_get_header(object, "Content-Type"))) {
      found.plain = part;
    } else if (!found.html && g_mime_content_type_is_type(g_mime_object_get_content_type(object),
                                                          "text", "html")) {
      found.html = part;
    }
  }
  return found;
}

// `body` with the transfer `encoding` decoded; other encodings leave it as it is.
std::string decode_transfer(std::string_view body, GMimeContentEncoding encoding) {
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 &&
      encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
      encoding != GMIME_CONTENT_ENCODING_UUENCODE) {
    return std::string(body);
  }
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  std::string out(g_mime_encoding_outlen(&state, body.size()) + 16, '\0');
  size_t size = g_mime_encoding_step(&state, body.data(), body.size(), out.data());
  size += g_mime_encoding_flush(&state, nullptr, 0, out.data() + size);
  out.resize(size);
  return out;
}

// The part's content with its transfer encoding decoded. Read straight from the parsed
// message's bytes: a filter stream per part would cost more than the decoding.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream || g_mime_stream_reset(stream) < 0) return {};
  std::string raw;
  const gint64 length = g_mime_stream_length(stream);
  if (length > 0) raw.reserve(static_cast<size_t>(length));
  char buffer[4096];
  while (true) {
    const ssize_t got = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (got <= 0) break;
    raw.append(buffer, static_cast<size_t>(got));
  }
  return decode_transfer(raw, g_mime_data_wrapper_get_encoding(content));
}

bool is_utf8_or_ascii(std::string_view charset) {
  for (std::string_view name : {"utf-8", "utf8", "us-ascii", "ascii"}) {
    if (equals_ignoring_ascii_case(charset, name)) return true;
  }
  return false;
}

// `bytes` in `charset` as UTF-8, each byte the charset does not map replaced by U+FFFD. Bytes
// in an unknown or undeclared charset are read as UTF-8; `known_valid` says the caller has
// checked that they are valid UTF-8 already.
std::string to_utf8(std::string bytes, const char* charset, bool known_valid = false) {
  if (!charset || is_utf8_or_ascii(charset)) {
    if (known_valid) return bytes;
    return is_valid_utf8(bytes) ? std::move(bytes) : replace_invalid_utf8(bytes);
  }
  iconv_t converter = g_mime_iconv_open("UTF-8", charset);
  if (reinterpret_cast<intptr_t>(converter) == -1) return replace_invalid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = bytes.data();
  size_t in_left = bytes.size();
  char buffer[4096];
  while (true) {
    char* next = buffer;
    size_t out_left = sizeof buffer;
    // A last call with no input flushes a stateful charset's shift sequence.
    const size_t done = in_left > 0 ? iconv(converter, &in, &in_left, &next, &out_left)
                                    : iconv(converter, nullptr, nullptr, &next, &out_left);
    const int error = errno;
    out.append(buffer, static_cast<size_t>(next - buffer));
    if (done != static_cast<size_t>(-1)) {
      if (in_left == 0 && next == buffer) break;
      continue;
    }
    if (error == E2BIG && next != buffer) continue;
    if (in_left == 0) break;
    // EILSEQ, or EINVAL for a sequence cut off by the end.
    out.append(kReplacement);
    ++in;
    --in_left;
  }
  g_mime_iconv_close(converter);
  return is_valid_utf8(out) ? out : replace_invalid_utf8(out);
}

// The paragraphs of a format=flowed body (RFC 3676) as lines: a line ending in a space
// continues on the next line of the same quote depth, stuffed spaces removed, and with
// `delete_space` the space that marked the soft break removed too.
std::string unflow(std::string_view text, bool delete_space) {
  std::string out;
  out.reserve(text.size());
  bool continuing = false;
  size_t continued_depth = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(pos, end - pos);
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    line.remove_prefix(depth);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const bool signature = line == "-- ";
    const bool flowed = !signature && !line.empty() && line.back() == ' ';

    if (continuing && depth != continued_depth) out.push_back('\n');
    if (!continuing || depth != continued_depth) {
      if (depth > 0) out.append(depth, '>').push_back(' ');
    }
    if (flowed && delete_space) line.remove_suffix(1);
    out.append(line);
    continuing = flowed;
    continued_depth = depth;
    if (!flowed) out.push_back('\n');
  }
  if (continuing) out.push_back('\n');
  return out;
}

bool parameter_is(GMimeContentType* type, const char* name, std::string_view value) {
  const char* got = g_mime_content_type_get_parameter(type, name);
  return got && equals_ignoring_ascii_case(got, value);
}

// The boundary a multipart body uses when it is not the one its header declares: the first
// "--" line of `prologue` followed by a header line. Empty when there is none.
std::string_view guess_boundary(std::string_view prologue) {
  size_t pos = 0;
  while (pos < prologue.size()) {
    const size_t newline = prologue.find('\n', pos);
    if (newline == std::string_view::npos) break;
    std::string_view line = prologue.substr(pos, newline - pos);
    pos = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || !line.starts_with("--")) continue;
    const std::string_view next = prologue.substr(pos, prologue.find('\n', pos) - pos);
    const size_t colon = next.find(':');
    if (colon == std::string_view::npos || colon == 0 || next.front() == ' ') continue;
    const std::string_view boundary = line.substr(2);
    if (boundary.find_first_of("\"\\") != std::string_view::npos) continue;
    return boundary;
  }
  return {};
}

// The text of a part's decoded bytes: charset converted, HTML read as text, flowed lines joined.
// `known_utf8` as for to_utf8.
std::string part_text(std::string bytes, GMimeContentType* type, bool html,
                      bool known_utf8 = false) {
  std::string text =
      to_utf8(std::move(bytes), g_mime_content_type_get_parameter(type, "charset"), known_utf8);
  if (html) return html_to_text(text);
  if (parameter_is(type, "format", "flowed")) {
    return unflow(text, parameter_is(type, "delsp", "yes"));
  }
  return text;
}

// The text of a multipart (or message/*) body, parsed into its parts; only the headers that
// describe the body go to the parser. With `recover`, a multipart whose declared boundary never
// occurs is read again with the boundary its body uses, else its text is taken as plain text.
std::optional<std::string> parsed_body_text(std::string_view content_type,
                                            const std::optional<std::string>& encoding,
                                            std::string_view body, bool recover) {
  if (body.size() + content_type.size() > G_MAXUINT / 2) return std::nullopt;
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(body.size() + 256));
  const auto append = [bytes](std::string_view text) {
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(text.data()),
                        static_cast<guint>(text.size()));
  };
  append("Content-Type: ");
  append(content_type);
  if (encoding) {
    append("\r\nContent-Transfer-Encoding: ");
    append(*encoding);
  }
  append("\r\n\r\n");
  append(body);
  const GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));
  const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  const GObjectPtr<GMimeObject> top(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!top) return std::nullopt;

  if (GMIME_IS_MULTIPART(top.get()) &&
      g_mime_multipart_get_count(GMIME_MULTIPART(top.get())) == 0) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top.get()));
    if (!recover || !prologue) return std::nullopt;
    const std::string_view boundary = guess_boundary(prologue);
    if (!boundary.empty()) {
      const std::string repaired = "multipart/mixed; boundary=\"" + std::string(boundary) + "\"";
      if (std::optional<std::string> text =
              parsed_body_text(repaired, std::nullopt, prologue, false)) {
        return text;
      }
    }
    return to_utf8(prologue, nullptr);
  }

  const TextParts parts = find_text_parts(top.get());
  GMimePart* chosen = parts.plain ? parts.plain : parts.html;
  if (!chosen) return std::nullopt;
  return part_text(decoded_content(chosen), g_mime_object_get_content_type(GMIME_OBJECT(chosen)),
                   chosen == parts.html);
}

// True when a single-part message's own headers make its body an attachment.
bool is_attachment(const MailHeaders& headers, GMimeContentType* type) {
  if (g_mime_content_type_get_parameter(type, "name")) return true;
  if (!headers.content_disposition) return false;
  const GObjectPtr<GMimeContentDisposition> disposition(
      g_mime_content_disposition_parse(nullptr, headers.content_disposition->c_str()));
  return disposition && (g_mime_content_disposition_is_attachment(disposition.get()) ||
                         g_mime_content_disposition_get_parameter(disposition.get(), "filename"));
}

// The transfer encodings under which a part's stored bytes are its content.
bool is_identity_encoding(const std::optional<std::string>& encoding) {
  if (!encoding) return true;
  const std::string name = trim_unicode_white_space(*encoding);
  for (std::string_view identity : {"7bit", "8bit"}) {
    if (equals_ignoring_ascii_case(name, identity)) return true;
  }
  return false;
}

// A header line "Name: value" with a name of printable ASCII, as every reader parses alike.
bool is_plain_header_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The lines of a text in order, each without its line end.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line, with `start` set to its offset; false at the end of the text.
  bool next(std::string_view& line, size_t& start) {
    if (pos_ >= text_.size()) return false;
    start = pos_;
    const size_t newline = text_.find('\n', pos_);
    const size_t end = newline == std::string_view::npos ? text_.size() : newline;
    pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;
    line = text_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The text of a multipart `body` whose first part is an inline text/plain part in 7bit or
// 8bit: the part the tree walk would choose, read without building the tree (most sent mail
// with attachments looks so). nullopt whenever the body is not plainly of that shape: a line
// that only begins with the delimiter, a part header the libraries could read differently, or
// another encoding, so that the full parse decides those.
std::optional<std::string> first_plain_part_text(GMimeContentType* type, const MailHeaders& headers,
                                                 std::string_view body, bool body_is_utf8) {
  if (!g_mime_content_type_is_type(type, "multipart", "*") ||
      g_mime_content_type_is_type(type, "multipart", "digest") ||
      !is_identity_encoding(headers.content_transfer_encoding)) {
    return std::nullopt;
  }
  const char* boundary_value = g_mime_content_type_get_parameter(type, "boundary");
  if (!boundary_value || !*boundary_value) return std::nullopt;
  const std::string delimiter = std::string("--") + boundary_value;
  const auto is_delimiter = [&delimiter](std::string_view line, bool& closing) {
    if (!line.starts_with(delimiter)) return false;
    const std::string_view rest = line.substr(delimiter.size());
    closing = rest == "--";
    return true;
  };

  LineReader lines(body);
  std::string_view line;
  size_t start = 0;
  bool closing = false;
  // The prologue, up to the first delimiter.
  while (true) {
    if (!lines.next(line, start)) return std::nullopt;
    if (!is_delimiter(line, closing)) continue;
    if (line.size() != delimiter.size()) return std::nullopt;
    break;
  }
  // The part's headers: plain lines, each kept header once.
  size_t headers_start = std::string_view::npos;
  size_t content_start = 0;
  int content_types = 0;
  int encodings = 0;
  int dispositions = 0;
  bool first = true;
  while (true) {
    if (!lines.next(line, start)) return std::nullopt;
    if (headers_start == std::string_view::npos) headers_start = start;
    if (line.empty()) {
      content_start = body.find('\n', start) + 1;
      break;
    }
    if (is_delimiter(line, closing)) return std::nullopt;
    if (line.front() == ' ' || line.front() == '\t') {
      if (first) return std::nullopt;
      continue;
    }
    if (!is_plain_header_line(line)) return std::nullopt;
    const std::string_view name = line.substr(0, line.find(':'));
    if (equals_ignoring_ascii_case(name, "content-type")) ++content_types;
    if (equals_ignoring_ascii_case(name, "content-transfer-encoding")) ++encodings;
    if (equals_ignoring_ascii_case(name, "content-disposition")) ++dispositions;
    first = false;
  }
  if (content_types != 1 || encodings > 1 || dispositions > 1) return std::nullopt;
  // The content, up to the line end before the next delimiter.
  size_t content_end = 0;
  while (true) {
    if (!lines.next(line, start)) return std::nullopt;
    if (!is_delimiter(line, closing)) continue;
    if (line.size() != delimiter.size() && !closing) return std::nullopt;
    content_end = start;
    break;
  }
  if (content_end <= content_start) return std::nullopt;
  content_end -= body[content_end - 1] == '\n' ? 1 : 0;
  if (content_end > content_start && body[content_end - 1] == '\r') --content_end;
  if (content_end <= content_start) return std::nullopt;

  const MailMessage part =
      split_mail_message(body.substr(headers_start, content_start - headers_start));
  if (!part.headers.content_type || !is_identity_encoding(part.headers.content_transfer_encoding)) {
    return std::nullopt;
  }
  const GObjectPtr<GMimeContentType> part_type(
      g_mime_content_type_parse(nullptr, part.headers.content_type->c_str()));
  if (!part_type || !g_mime_content_type_is_type(part_type.get(), "text", "plain") ||
      is_attachment(part.headers, part_type.get())) {
    return std::nullopt;
  }
  return part_text(std::string(body.substr(content_start, content_end - content_start)),
                   part_type.get(), false, body_is_utf8);
}

}  // namespace

bool has_mime_structure(const MailHeaders& headers) {
  if (headers.content_type) return true;
  if (!headers.content_transfer_encoding) return false;
  const std::string encoding = trim_unicode_white_space(*headers.content_transfer_encoding);
  for (std::string_view identity : {"", "7bit", "8bit", "binary"}) {
    if (equals_ignoring_ascii_case(encoding, identity)) return false;
  }
  return true;
}

std::optional<std::string> mime_body_text(const MailHeaders& headers, std::string_view body,
                                          bool body_is_utf8) {
  init_mime_library();
  const char* declared = headers.content_type ? headers.content_type->c_str() : "text/plain";
  const GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, declared));
  if (!type) return std::nullopt;
  if (g_mime_content_type_is_type(type.get(), "multipart", "*") ||
      g_mime_content_type_is_type(type.get(), "message", "*")) {
    if (std::optional<std::string> text =
            first_plain_part_text(type.get(), headers, body, body_is_utf8)) {
      return text;
    }
    return parsed_body_text(declared, headers.content_transfer_encoding, body, true);
  }
  // A single part (most sent mail) is decoded here, without building a tree of parts.
  if (is_attachment(headers, type.get())) return std::nullopt;
  const bool html = g_mime_content_type_is_type(type.get(), "text", "html");
  if (!html && !is_plain_text(type.get(), declared)) return std::nullopt;
  const GMimeContentEncoding encoding =
      headers.content_transfer_encoding
          ? g_mime_content_encoding_from_string(
                trim_unicode_white_space(*headers.content_transfer_encoding).c_str())
          : GMIME_CONTENT_ENCODING_DEFAULT;
  const bool identity = encoding != GMIME_CONTENT_ENCODING_BASE64 &&
                        encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
                        encoding != GMIME_CONTENT_ENCODING_UUENCODE;
  return part_text(decode_transfer(body, encoding), type.get(), html, body_is_utf8 && identity);
}

std::string decode_encoded_words(const std::string& value) {
  if (value.find("=?") == std::string::npos) return value;
  init_mime_library();
  const std::unique_ptr<char, GFree> decoded(
      g_mime_utils_header_decode_text(nullptr, value.c_str()));
  if (!decoded) return value;
  const std::string_view text(decoded.get());
  return is_valid_utf8(text) ? std::string(text) : replace_invalid_utf8(text);
}

}  // namespace qnl
