#include "ingest/mail/mail_item.h"

#include <cstdint>
#include <cstring>

#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "core/environment.h"
#include "ingest/mail/emlx.h"
#include "ingest/mail/mail_date.h"
#include "ingest/mail/mail_message.h"
#include "ingest/mail/mime_body.h"

namespace qnl {

namespace {

// True when `text` is well-formed UTF-8. Mail is mostly ASCII: ASCII is passed eight bytes at a
// time and only each run of other bytes gets the full check. An ASCII byte never sits inside a
// multi-byte sequence, so checking the runs one by one decides the same as checking the whole.
bool is_well_formed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < size && bytes[end] >= 0x80) ++end;
    if (!is_valid_utf8(text.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

}  // namespace

std::optional<SourceItem> mail_item_from_message(std::string source_id, std::string_view message) {
  // Most mail is well-formed; only the rest pays for a decoded copy.
  std::string decoded;
  std::string_view text = message;
  if (!is_well_formed(text)) {
    decoded = replace_invalid_utf8(text);
    text = decoded;
  }
  MailMessage parts = split_mail_message(text);
  MailHeaders& headers = parts.headers;
  if (marked_deleted(headers)) return std::nullopt;
  std::string content;
  if (has_mime_structure(headers)) {
    // The stored bytes, not the UTF-8 reading: a part's own charset decides what they mean.
    const std::string_view stored_body =
        text.data() == message.data() ? parts.body : split_mail_message(message).body;
    const std::optional<std::string> body =
        mime_body_text(headers, stored_body, text.data() == message.data());
    if (!body) return std::nullopt;
    content = clean_mail_body(*body);
  } else {
    content = clean_mail_body(parts.body);
  }
  if (content.empty()) return std::nullopt;

  SourceItem item;
  item.source_type = "email";
  item.source_id = std::move(source_id);
  item.content = std::move(content);
  if (headers.date) item.timestamp = mail_date_to_rfc3339(*headers.date);
  item.is_user = true;
  if (headers.to) item.metadata.emplace("to", *headers.to);
  if (headers.message_id) {
    const std::vector<std::string_view> ids = message_ids(*headers.message_id);
    if (!ids.empty()) item.metadata.emplace("message_id", std::string(ids.front()));
  }
  if (std::optional<std::string> root = thread_root(headers)) {
    item.metadata.emplace("thread", std::move(*root));
  }
  if (headers.from) {
    item.metadata.emplace("from", *headers.from);
    item.author_identifier = std::move(headers.from);
  }
  if (headers.subject) item.subject = decode_encoded_words(*headers.subject);
  return item;
}

std::optional<SourceItem> mail_item_from_bytes(std::string source_id, std::string_view file) {
  const Result<std::string_view> message = parse_emlx(file);
  if (!message) return std::nullopt;
  return mail_item_from_message(std::move(source_id), *message);
}

std::optional<SourceItem> parse_mail_file(const std::string& path, std::string& buffer,
                                          const Environment& env) {
  const std::optional<RegularFileRead> read = env.read_file(path, MAIL_FILE_MAX_BYTES, buffer);
  if (!read) return std::nullopt;
  return mail_item_from_bytes(replace_invalid_utf8(path), read->bytes);
}

std::optional<SourceItem> parse_mail_file(const std::string& path) {
  std::string buffer;
  return parse_mail_file(path, buffer);
}

}  // namespace qnl
