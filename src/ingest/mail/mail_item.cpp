#include "mail_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "backend_client.h"
#include "emlx.h"
#include "mail_date.h"
#include "mail_message.h"
#include "unicode_text.h"
#include "unique_fd.h"

namespace qnl {

namespace {

// Reads the whole file into `buffer` and gives the bytes read, which `buffer` holds from its
// start; nullopt on any failure to open or read it. The buffer only grows, so a call made with
// a buffer from an earlier one neither allocates nor clears memory in the common case.
std::optional<std::string_view> read_whole_file(const std::string& path, std::string& buffer) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::nullopt;
  // The size is a hint: a file that grows or shrinks while read is taken as far as it goes.
  // One spare byte lets the read that meets the end come back at once.
  const size_t wanted = info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096;
  if (buffer.size() < wanted) buffer.resize(wanted);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(file.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  return std::string_view(buffer.data(), used);
}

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

std::optional<SourceItem> mail_item_from_bytes(std::string source_id, std::string_view file) {
  const Result<std::string_view> message_bytes = parse_emlx(file);
  if (!message_bytes) return std::nullopt;
  // Most mail is well-formed; only the rest pays for a decoded copy.
  std::string decoded;
  std::string_view text = *message_bytes;
  if (!is_well_formed(text)) {
    decoded = replace_invalid_utf8(text);
    text = decoded;
  }
  MailMessage message = split_mail_message(text);
  std::string content = clean_mail_body(message.body);
  if (content.empty()) return std::nullopt;

  SourceItem item;
  item.source_type = "email";
  item.source_id = std::move(source_id);
  item.content = std::move(content);
  MailHeaders& headers = message.headers;
  if (headers.date) item.timestamp = mail_date_to_rfc3339(*headers.date);
  item.is_user = true;
  if (headers.to) item.metadata.emplace("to", *headers.to);
  if (headers.from) {
    item.metadata.emplace("from", *headers.from);
    item.author_identifier = std::move(headers.from);
  }
  item.subject = std::move(headers.subject);
  return item;
}

std::optional<SourceItem> parse_mail_file(const std::string& path, std::string& buffer) {
  const std::optional<std::string_view> bytes = read_whole_file(path, buffer);
  if (!bytes) return std::nullopt;
  return mail_item_from_bytes(replace_invalid_utf8(path), *bytes);
}

std::optional<SourceItem> parse_mail_file(const std::string& path) {
  std::string buffer;
  return parse_mail_file(path, buffer);
}

}  // namespace qnl
