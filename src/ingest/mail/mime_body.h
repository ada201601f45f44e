// The text of a MIME message's body and headers: parts, transfer encodings, charsets and
// encoded words decoded to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/mail/mail_message.h"

namespace qnl {

// True when `headers` declare MIME structure: a Content-Type, or a Content-Transfer-Encoding
// other than 7bit, 8bit or binary.
bool has_mime_structure(const MailHeaders& headers);

// The text the sender wrote in a MIME message, from its `headers` and `body` (the body's bytes
// as stored), as UTF-8: the first text/plain part that is not an attachment, else the first
// such text/html part as plain text; transfer encoding and charset decoded (bytes the charset
// does not map become U+FFFD), format=flowed lines joined. A multipart whose declared boundary
// never occurs is read with the one its body uses, else as plain text. nullopt when no text
// part is found. `body_is_utf8` tells that `body` is known to be valid UTF-8, which spares
// checking it again.
std::optional<std::string> mime_body_text(const MailHeaders& headers, std::string_view body,
                                          bool body_is_utf8 = false);

// `value` (UTF-8) with its RFC 2047 encoded words decoded to UTF-8; text around them is kept.
std::string decode_encoded_words(const std::string& value);

}  // namespace qnl
