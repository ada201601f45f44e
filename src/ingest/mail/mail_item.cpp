#include "mail_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "emlx.h"
#include "mail_date.h"
#include "mail_message.h"
#include "utf8_lossy.h"

namespace qnl {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, or nullopt on any failure to open or read it.
std::optional<std::string> read_whole_file(const std::string& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::nullopt;
  std::string bytes;
  // The size is a hint: a file that grows or shrinks while read is taken as far as it goes.
  bytes.resize(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::optional<SourceItem> mail_item_from_bytes(std::string source_id, std::string_view file) {
  const Result<std::string_view> message_bytes = parse_emlx(file);
  if (!message_bytes) return std::nullopt;
  const std::string text = decode_utf8_lossy(*message_bytes);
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

std::optional<SourceItem> parse_mail_file(const std::string& path) {
  const std::optional<std::string> bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return mail_item_from_bytes(decode_utf8_lossy(path), *bytes);
}

}  // namespace qnl
