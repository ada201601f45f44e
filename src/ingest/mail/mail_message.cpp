#include "ingest/mail/mail_message.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "common/unicode_text.h"

namespace qnl {

namespace {

bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Offset of the first character of `text` that is not Unicode White_Space.
size_t skip_leading_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!is_space_byte(c)) break;
      ++i;
      continue;
    }
    size_t next = i;
    UChar32 code_point = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), code_point);
    if (code_point < 0 || !is_unicode_white_space(static_cast<char32_t>(code_point))) break;
    i = next;
  }
  return i;
}

// `text` without trailing Unicode White_Space.
std::string_view trim_end(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t end = text.size();
  while (end > 0) {
    const uint8_t last = bytes[end - 1];
    if (last < 0x80) {
      if (!is_space_byte(last)) break;
      --end;
      continue;
    }
    // Step back over at most three continuation bytes to the lead byte, then decode forward.
    size_t start = end - 1;
    for (int k = 0; k < 3 && start > 0 && (bytes[start] & 0xC0) == 0x80; ++k) --start;
    size_t next = start;
    UChar32 code_point = 0;
    U8_NEXT(bytes, next, end, code_point);
    if (code_point < 0 || next != end ||
        !is_unicode_white_space(static_cast<char32_t>(code_point))) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  const size_t start = skip_leading_space(text);
  return trim_end(text.substr(start));
}

// The slot of `headers` that a header name fills, or nullptr for the names that are dropped.
std::optional<std::string>* header_slot(MailHeaders& headers, std::string_view name) {
  if (equals_ignoring_ascii_case(name, "subject")) return &headers.subject;
  if (equals_ignoring_ascii_case(name, "date")) return &headers.date;
  if (equals_ignoring_ascii_case(name, "from")) return &headers.from;
  if (equals_ignoring_ascii_case(name, "to")) return &headers.to;
  if (equals_ignoring_ascii_case(name, "message-id")) return &headers.message_id;
  if (equals_ignoring_ascii_case(name, "in-reply-to")) return &headers.in_reply_to;
  if (equals_ignoring_ascii_case(name, "references")) return &headers.references;
  if (equals_ignoring_ascii_case(name, "x-mozilla-status")) return &headers.mozilla_status;
  if (equals_ignoring_ascii_case(name, "x-mozilla-status2")) return &headers.mozilla_status2;
  if (equals_ignoring_ascii_case(name, "content-type")) return &headers.content_type;
  if (equals_ignoring_ascii_case(name, "content-transfer-encoding")) {
    return &headers.content_transfer_encoding;
  }
  if (equals_ignoring_ascii_case(name, "content-disposition")) return &headers.content_disposition;
  return nullptr;
}

}  // namespace

MailMessage split_mail_message(std::string_view text) {
  MailMessage result;
  // The header being read: none, one that is dropped (slot null), or one of those kept.
  bool header_pending = false;
  std::optional<std::string>* slot = nullptr;
  std::string value;
  const auto store = [&] {
    if (slot) *slot = std::move(value);
    value.clear();
    header_pending = false;
    slot = nullptr;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t newline = text.find('\n', pos);
    const size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(pos, line_end - pos);
    pos = line_end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.empty()) {
      result.body = text.substr(pos);
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Text folded under no header belongs to none; keeping it would glue it to the next one.
      if (!slot) continue;
      line.remove_prefix(1);
      value.push_back(' ');
      value.append(line.substr(skip_leading_space(line)));
      continue;
    }
    if (header_pending) store();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    header_pending = true;
    slot = header_slot(result.headers, trim(line.substr(0, colon)));
    if (slot) value.append(trim(line.substr(colon + 1)));
  }
  if (header_pending) store();
  return result;
}

std::string mail_address(std::string_view value) {
  std::string_view address;
  const size_t open = value.rfind('<');
  const size_t close = open == std::string_view::npos ? open : value.find('>', open);
  std::string plain;
  if (close != std::string_view::npos) {
    address = value.substr(open + 1, close - open - 1);
  } else {
    int depth = 0;
    for (char c : value) {
      if (c == '(') ++depth;
      if (depth == 0) plain.push_back(c);
      if (c == ')' && depth > 0) --depth;
    }
    address = plain;
  }
  return to_lower_ascii(trim(address));
}

std::vector<std::string_view> message_ids(std::string_view value) {
  std::vector<std::string_view> ids;
  size_t pos = 0;
  while (true) {
    const size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) ids.push_back(value.substr(open, close - open + 1));
    pos = close + 1;
  }
  return ids;
}

std::optional<std::string> thread_root(const MailHeaders& headers) {
  for (const std::optional<std::string>* value :
       {&headers.references, &headers.in_reply_to, &headers.message_id}) {
    if (!*value) continue;
    const std::vector<std::string_view> ids = message_ids(**value);
    if (!ids.empty()) return std::string(ids.front());
  }
  return std::nullopt;
}

namespace {

// The flags of a hexadecimal header value of at most eight digits; nullopt for another value.
std::optional<uint32_t> hex_flags(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t flags = 0;
  for (char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    flags = flags * 16 + digit;
  }
  return flags;
}

}  // namespace

bool marked_deleted(const MailHeaders& headers) {
  const std::optional<uint32_t> status = hex_flags(headers.mozilla_status);
  const std::optional<uint32_t> status2 = hex_flags(headers.mozilla_status2);
  return (status && (*status & 0x0008U) != 0) || (status2 && (*status2 & 0x00200000U) != 0);
}

std::string clean_mail_body(std::string_view body) {
  body = trim(body);
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t newline = body.find('\n', pos);
    const size_t line_end = newline == std::string_view::npos ? body.size() : newline;
    std::string_view line = body.substr(pos, line_end - pos);
    pos = newline == std::string_view::npos ? body.size() : newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line == "-- ") break;
    line = trim_end(line);
    if (!line.empty() && line.front() == '>') continue;
    if (line.starts_with("On ") && line.find("wrote:") != std::string_view::npos) break;
    out.append(line);
    out.push_back('\n');
  }
  const std::string_view kept = trim(out);
  const size_t start = static_cast<size_t>(kept.data() - out.data());
  out.resize(start + kept.size());
  out.erase(0, start);
  return out;
}

}  // namespace qnl
