#include "ingest/mail/emlx.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/unicode_text.h"
#include "core/backend_client.h"

namespace qnl {

namespace {

// An optional "+" and one or more ASCII digits, nothing else, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `text` (valid UTF-8) in double quotes with quotes, backslashes and control characters
// escaped, so a reason never carries raw control bytes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned control = 0x100;  // none
    if (c < 0x20 || c == 0x7F) control = c;
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    if (control == 0x100) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", control);
    out += escape;
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<std::string_view> parse_emlx(std::string_view file) {
  const size_t newline = file.find('\n');
  if (newline == std::string_view::npos) {
    return Error::read_error(".emlx missing length-prefix newline");
  }
  const std::string_view line = file.substr(0, newline);
  if (!is_valid_utf8(line)) return Error::read_error(".emlx length not utf8");
  const auto count = parse_unsigned_decimal(trim_unicode_white_space(line));
  if (!count) return Error::read_error(".emlx length not a number: " + quoted(line));
  const size_t start = newline + 1;
  const size_t available = file.size() - start;
  return file.substr(start, *count < available ? static_cast<size_t>(*count) : available);
}

}  // namespace qnl
