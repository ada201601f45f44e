#include "ingest/mail/mail_source.h"

#include <cerrno>
#include <system_error>

#include "ingest/mail/mail_item.h"

namespace qnl {

SourceStatus mail_status_on(const MailFileSystem& fs) {
  const std::optional<std::string> root = find_mail_root(fs);
  if (!root) return SourceStatus::not_found();
  const SentMailWalk walk = walk_sent_mail(*root, MAIL_STATUS_LIMIT, fs);
  if (walk.root_error == EPERM || walk.root_error == EACCES)
    return SourceStatus::permission_denied();
  if (walk.root_error != 0) {
    return SourceStatus::failed(std::generic_category().message(walk.root_error));
  }
  return SourceStatus::readable(static_cast<int64_t>(walk.paths.size()));
}

SourceStatus mail_status() { return mail_status_on(system_mail_file_system()); }

Result<std::vector<SourceItem>> read_mail_items_on(const MailFileSystem& fs,
                                                   std::optional<uint64_t> limit) {
  const std::optional<std::string> root = find_mail_root(fs);
  if (!root) return Error::not_found();
  std::vector<SourceItem> items;
  std::string buffer;
  for (const std::string& path : collect_sent_mail_files(*root, limit, fs)) {
    if (std::optional<SourceItem> item = parse_mail_file(path, buffer))
      items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit) {
  return read_mail_items_on(system_mail_file_system(), limit);
}

}  // namespace qnl
