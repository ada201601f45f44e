// The parts of a mail message that become an item: a few header values and the body the
// user wrote above any quoted reply. MIME bodies are decoded by mime_body.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qnl {

// Unfolded header values; the last occurrence wins and an empty value is still present.
struct MailHeaders {
  std::optional<std::string> subject;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> mozilla_status;   // X-Mozilla-Status: a mail client's flags in hex
  std::optional<std::string> mozilla_status2;  // X-Mozilla-Status2: more of them
  std::optional<std::string> content_type;
  std::optional<std::string> content_transfer_encoding;
  std::optional<std::string> content_disposition;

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

// The address of a From or To value, ASCII lower-cased: the text in its last "<…>", else the
// value without comments in parentheses, trimmed. Empty when there is none.
std::string mail_address(std::string_view value);

// The message ids ("<…>", brackets kept) in a Message-ID, In-Reply-To or References value,
// in order.
std::vector<std::string_view> message_ids(std::string_view value);

// The message a message's thread began with: the first id of References, else the first of
// In-Reply-To, else its own Message-ID. nullopt when none of them holds an id.
std::optional<std::string> thread_root(const MailHeaders& headers);

// True when X-Mozilla-Status marks the message deleted (0x0008, expunged) or X-Mozilla-Status2
// marks it deleted on the IMAP server (0x00200000): the client keeps such a message in the
// mbox until the folder is compacted.
bool marked_deleted(const MailHeaders& headers);

// The part of `body` the user wrote: trimmed, cut at a "-- " signature line or an
// "On … wrote:" line, without lines that begin with ">", line ends trimmed. May be empty.
std::string clean_mail_body(std::string_view body);

}  // namespace qnl
