#include "ingest/mail/client_mail_reader.h"

#include <set>
#include <string>

#include "common/unicode_text.h"
#include "ingest/mail/mail_item.h"
#include "ingest/mail/mail_message.h"
#include "ingest/mail/mbox.h"

namespace qnl {

namespace {

class ClientMailReader {
 public:
  ClientMailReader(const MailItemHandler& on_item, const Environment& env)
      : on_item_(on_item), env_(env) {}

  // False once the handler asked to stop.
  bool read(const SentStore& store) {
    store_ = &store;
    store_id_ = replace_invalid_utf8(store.path);
    if (store.format == StoreFormat::mbox) return read_mbox(store);
    return read_maildir(store);
  }

 private:
  bool read_mbox(const SentStore& store) {
    uint64_t number = 0;
    const MboxRead outcome = read_mbox_file(
        store.path, static_cast<size_t>(MAIL_FILE_MAX_BYTES),
        [&](std::string_view message) {
          ++number;
          return take(message, store_id_ + "#" + std::to_string(number));
        },
        env_);
    return outcome != MboxRead::stopped;
  }

  bool read_maildir(const SentStore& store) {
    for (std::string_view part : {"cur", "new"}) {
      const std::string dir = join_path(store.path, part);
      const Result<DirectoryListing> listing = env_.list_directory(dir);
      if (!listing) continue;
      for (const DirectoryEntry& entry : listing->entries) {
        if (entry.name.empty() || entry.name.front() == '.') continue;
        const std::string_view flags = maildir_flags(entry.name);
        if (flags.find('D') != std::string_view::npos ||
            flags.find('T') != std::string_view::npos) {
          continue;
        }
        const std::string path = join_path(dir, entry.name);
        if (const std::optional<PathMetadata> metadata = env_.metadata(path);
            metadata && metadata->id != FileId{} && !files_.insert(metadata->id).second) {
          continue;
        }
        const std::optional<RegularFileRead> file =
            env_.read_file(path, MAIL_FILE_MAX_BYTES, buffer_);
        if (!file) continue;
        // The unique part of the name stays when the client changes the flags or moves the
        // file from new/ to cur/.
        std::string_view unique = entry.name;
        unique.remove_suffix(flags.size());
        if (unique.size() >= 3 && (unique.ends_with(":2,") || unique.ends_with("!2,"))) {
          unique.remove_suffix(3);
        }
        if (!take(file->bytes, store_id_ + "#" + replace_invalid_utf8(unique))) return false;
      }
    }
    return true;
  }

  // Builds, filters and hands over one message's item; false when the handler stops.
  bool take(std::string_view message, std::string fallback_id) {
    std::optional<SourceItem> item = mail_item_from_message(std::move(fallback_id), message);
    if (!item) return true;
    if (!store_->identities.empty()) {
      if (!item->author_identifier ||
          store_->identities.count(mail_address(*item->author_identifier)) == 0) {
        return true;
      }
    }
    if (const auto id = item->metadata.find("message_id"); id != item->metadata.end()) {
      if (!message_ids_.insert(id->second).second) return true;
      item->source_id = store_id_ + "#" + id->second;
    }
    return on_item_(std::move(*item));
  }

  const MailItemHandler& on_item_;
  const Environment& env_;
  const SentStore* store_ = nullptr;
  std::string store_id_;
  std::string buffer_;
  std::set<FileId> files_;
  std::set<std::string> message_ids_;
};

}  // namespace

std::string_view maildir_flags(std::string_view file_name) {
  for (std::string_view marker : {":2,", "!2,"}) {
    const size_t at = file_name.rfind(marker);
    if (at != std::string_view::npos) return file_name.substr(at + marker.size());
  }
  return {};
}

void read_client_mail(const std::vector<SentStore>& stores, const MailItemHandler& on_item,
                      const Environment& env) {
  ClientMailReader reader(on_item, env);
  for (const SentStore& store : stores) {
    if (!reader.read(store)) return;
  }
}

}  // namespace qnl
