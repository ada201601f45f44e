#include "ingest/mail/mail_source.h"

#include "ingest/mail/mail_item.h"

namespace qnl {

SourceStatus mail_status(const Environment& env) {
  const std::optional<std::string> root = find_mail_root(env);
  if (!root) return SourceStatus::not_found();
  const SentMailWalk walk = walk_sent_mail(*root, MAIL_STATUS_LIMIT, env);
  if (!walk.root_listing) {
    const Error& error = walk.root_listing.error();
    if (error.kind == Error::Kind::permission_denied) return SourceStatus::permission_denied();
    return SourceStatus::failed(error.message);
  }
  return SourceStatus::readable(static_cast<int64_t>(walk.paths.size()));
}

Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit,
                                                const Environment& env) {
  const std::optional<std::string> root = find_mail_root(env);
  if (!root) return Error::not_found();
  // A store that cannot be listed is the error mail_status reports, never an empty success.
  SentMailWalk walk = walk_sent_mail(*root, limit, env);
  if (!walk.root_listing) return walk.root_listing.error();
  std::vector<SourceItem> items;
  std::string buffer;
  for (const std::string& path : walk.paths) {
    if (std::optional<SourceItem> item = parse_mail_file(path, buffer, env))
      items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace qnl
