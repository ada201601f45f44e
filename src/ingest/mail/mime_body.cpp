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
bool is_attachment(GMimePart* part) {
  return g_mime_part_is_attachment(part) || g_mime_part_get_filename(part) != nullptr;
}

// True when the part's Content-Type is text/plain, or is not a type at all: RFC 2045 reads a
// value without "type/subtype" as plain text, where the library reads it as octets.
bool is_plain_text(GMimeObject* object) {
  if (g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", "plain")) {
    return true;
  }
  const char* header = g_mime_object_get_header(object, "Content-Type");
  if (!header) return false;
  const std::string_view value(header);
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
    if (is_attachment(part)) continue;
    if (is_plain_text(object)) {
      found.plain = part;
    } else if (!found.html && g_mime_content_type_is_type(g_mime_object_get_content_type(object),
                                                          "text", "html")) {
      found.html = part;
    }
  }
  return found;
}

// The part's content with its transfer encoding decoded.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  const GObjectPtr<GMimeStream> sink(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return {};
  const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool is_utf8_or_ascii(std::string_view charset) {
  for (std::string_view name : {"utf-8", "utf8", "us-ascii", "ascii"}) {
    if (equals_ignoring_ascii_case(charset, name)) return true;
  }
  return false;
}

// `bytes` in `charset` as UTF-8, each byte the charset does not map replaced by U+FFFD. Bytes
// in an unknown or undeclared charset are read as UTF-8.
std::string to_utf8(std::string bytes, const char* charset) {
  if (!charset || is_utf8_or_ascii(charset)) {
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

bool parameter_is(GMimeObject* object, const char* name, std::string_view value) {
  const char* got = g_mime_object_get_content_type_parameter(object, name);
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

// mime_body_text; with `recover`, a multipart whose declared boundary never occurs is read
// again with the boundary its body uses, else its text is taken as plain text.
std::optional<std::string> body_text(std::string_view message, bool recover) {
  init_mime_library();
  const GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  const GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  const GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed) return std::nullopt;
  GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
  if (!top) return std::nullopt;

  if (GMIME_IS_MULTIPART(top) && g_mime_multipart_get_count(GMIME_MULTIPART(top)) == 0) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(top));
    if (!recover || !prologue) return std::nullopt;
    const std::string_view boundary = guess_boundary(prologue);
    if (!boundary.empty()) {
      std::string repaired = "Content-Type: multipart/mixed; boundary=\"";
      repaired.append(boundary).append("\"\r\n\r\n").append(prologue);
      if (std::optional<std::string> text = body_text(repaired, false)) return text;
    }
    return to_utf8(prologue, nullptr);
  }

  const TextParts parts = find_text_parts(top);
  GMimePart* chosen = parts.plain ? parts.plain : parts.html;
  if (!chosen) return std::nullopt;
  GMimeObject* object = GMIME_OBJECT(chosen);
  std::string text =
      to_utf8(decoded_content(chosen), g_mime_object_get_content_type_parameter(object, "charset"));
  if (chosen == parts.html) return html_to_text(text);
  if (parameter_is(object, "format", "flowed")) {
    return unflow(text, parameter_is(object, "delsp", "yes"));
  }
  return text;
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

std::optional<std::string> mime_body_text(std::string_view message) {
  return body_text(message, true);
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
