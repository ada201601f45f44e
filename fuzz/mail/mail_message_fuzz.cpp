// Any file bytes through the container, header split, MIME decoding, HTML reading and body
// cleaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "ingest/mail/emlx.h"
#include "ingest/mail/html_text.h"
#include "ingest/mail/mail_item.h"
#include "ingest/mail/mail_message.h"
#include "ingest/mail/mime_body.h"

namespace {

// Aborts instead of using assert, so the checks also run in builds that define NDEBUG and
// libFuzzer reports the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// Comparing sizes is enough: trimming can only shorten the text, so an equal size means that
// neither end had white space.
bool starts_or_ends_with_space(std::string_view text) {
  return !text.empty() && qnl::trim_unicode_white_space(text).size() != text.size();
}

}  // namespace

using namespace qnl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Result<std::string_view> message = parse_emlx(file);
  if (message) {
    // The message is a window of the file right after the first LF.
    check(message->data() == file.data() + file.find('\n') + 1);
    check(message->data() + message->size() <= file.data() + file.size());
  } else {
    check(is_valid_utf8(message.error().message));
  }

  const std::string text = replace_invalid_utf8(message ? *message : file);
  check(is_valid_utf8(text));
  const MailMessage split = split_mail_message(text);
  check(split.body.empty() || (split.body.data() >= text.data() &&
                               split.body.data() + split.body.size() == text.data() + text.size()));
  for (const auto& value :
       {split.headers.subject, split.headers.date, split.headers.from, split.headers.to}) {
    if (value) check(is_valid_utf8(*value));
  }

  const std::string content = clean_mail_body(split.body);
  check(is_valid_utf8(content));
  check(!starts_or_ends_with_space(content));
  check(content.size() <= split.body.size());
  // Cleaning again changes nothing, unless trimming bared a first line that was indented.
  if (!content.empty() && content.front() != '>' && !content.starts_with("On ")) {
    check(clean_mail_body(content) == content);
  }

  // The MIME reading works on the stored bytes, whatever their encoding.
  const MailMessage stored = split_mail_message(file);
  if (const auto body = mime_body_text(stored.headers, stored.body)) check(is_valid_utf8(*body));
  check(is_valid_utf8(html_to_text(text)));
  if (split.headers.subject) check(is_valid_utf8(decode_encoded_words(*split.headers.subject)));

  // As an .emlx file, and as a bare message (as mbox and Maildir hand it over).
  for (const auto& item :
       {mail_item_from_bytes("fuzz", file), mail_item_from_message("fuzz", file)}) {
    if (!item) continue;
    check(!item->content.empty() && is_valid_utf8(item->content));
    for (const auto& value : {item->subject, item->author_identifier, item->timestamp}) {
      if (value) check(is_valid_utf8(*value));
    }
  }
  return 0;
}
