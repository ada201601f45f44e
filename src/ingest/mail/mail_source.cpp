#include "ingest/mail/mail_source.h"

#include "ingest/mail/client_mail_reader.h"
#include "ingest/mail/client_stores.h"
#include "ingest/mail/mail_item.h"

namespace qnl {

namespace {

// The stores found, or the error that stands for them when the Library store cannot be
// listed or nothing was found.
struct FoundStores {
  std::optional<SentMailWalk> library;  // the Library store's sent files, when it exists
  ClientStoreSearch clients;
};

Result<FoundStores> find_stores(std::optional<uint64_t> library_limit, const Environment& env) {
  FoundStores found;
  if (const std::optional<std::string> root = find_mail_root(env)) {
    found.library = walk_sent_mail(*root, library_limit, env);
    // A store that cannot be listed is the error the status reports, never an empty success.
    if (!found.library->root_listing) return found.library->root_listing.error();
  }
  found.clients = find_client_sent_stores(env);
  if (!found.library && found.clients.stores.empty()) {
    if (found.clients.listing_error) return *found.clients.listing_error;
    return Error::not_found();
  }
  return found;
}

}  // namespace

SourceStatus mail_status(const Environment& env) {
  const Result<FoundStores> found = find_stores(MAIL_STATUS_LIMIT, env);
  if (!found) {
    const Error& error = found.error();
    if (error.kind == Error::Kind::not_found) return SourceStatus::not_found();
    if (error.kind == Error::Kind::permission_denied) return SourceStatus::permission_denied();
    return SourceStatus::failed(error.message);
  }
  uint64_t count = found->library ? found->library->paths.size() : 0;
  if (count < MAIL_STATUS_LIMIT) {
    read_client_mail(
        found->clients.stores, [&count](SourceItem&&) { return ++count < MAIL_STATUS_LIMIT; }, env);
  }
  return SourceStatus::readable(static_cast<int64_t>(count));
}

Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit,
                                                const Environment& env) {
  Result<FoundStores> found = find_stores(limit, env);
  if (!found) return found.error();
  std::vector<SourceItem> items;
  if (limit && *limit == 0) return items;
  if (found->library) {
    std::string buffer;
    for (const std::string& path : found->library->paths) {
      if (std::optional<SourceItem> item = parse_mail_file(path, buffer, env))
        items.push_back(std::move(*item));
    }
  }
  if (limit && items.size() >= *limit) return items;
  read_client_mail(
      found->clients.stores,
      [&](SourceItem&& item) {
        items.push_back(std::move(item));
        return !limit || items.size() < *limit;
      },
      env);
  return items;
}

}  // namespace qnl
