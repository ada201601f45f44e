// The parts of a mail message that become an item: four header values and the body the
// user wrote above any quoted reply. No MIME, transfer or encoded-word decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qnl {

// Unfolded header values; the last occurrence wins and an empty value is still present.
struct MailHeaders {
  std::optional<std::string> subject;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;

  friend bool operator==(const MailHeaders&, const MailHeaders&) = default;
};

// A message split at the empty line that ends its header block.
struct MailMessage {
  MailHeaders headers;
  std::string_view body;  // points into the text given to split_mail_message
};

// Reads the header block of `text` (valid UTF-8) line by line: names match in any case,
// lines beginning with a space or tab continue the header above them (one space, then the
// text with its leading white space trimmed), lines without a colon are ignored, and a
// continuation that follows no header is dropped. The body is the text after the first
// empty line (CR and LF ignored in the test); without one the body is empty.
MailMessage split_mail_message(std::string_view text);

// The part of `body` the user wrote: trimmed, cut at a "-- " signature line or an
// "On … wrote:" line, without lines that begin with ">", line ends trimmed. May be empty.
std::string clean_mail_body(std::string_view body);

}  // namespace qnl
