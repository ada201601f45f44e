#include "ingest/mail/client_stores.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/unicode_text.h"
#include "ingest/mail/mail_store.h"
#include "ingest/mail/thunderbird_profile.h"

namespace qnl {

namespace {

// Largest profiles.ini and prefs.js read; real ones are a few kilobytes.
constexpr uint64_t kSettingsMaxBytes = uint64_t{16} << 20;

constexpr std::array<std::string_view, 6> kThunderbirdRoots = {
    ".thunderbird",
    ".var/app/org.mozilla.Thunderbird/.thunderbird",
    ".var/app/net.thunderbird.Thunderbird/.thunderbird",
    "snap/thunderbird/common/.thunderbird",
    ".config/thunderbird",
    ".mozilla-thunderbird"};

constexpr std::string_view kEvolutionLocal = ".local/share/evolution/mail/local";
constexpr std::array<std::string_view, 5> kMaildirRoots = {"Maildir", "Mail", ".mail", ".maildir",
                                                           kEvolutionLocal};

bool is_directory(const Environment& env, const std::string& path, const DirectoryEntry& entry) {
  if (entry.type == EntryType::directory) return true;
  if (entry.type == EntryType::regular) return false;
  const std::optional<PathMetadata> metadata = env.metadata(path);
  return metadata && metadata->is_directory;
}

bool is_existing_directory(const Environment& env, const std::string& path) {
  const std::optional<PathMetadata> metadata = env.metadata(path);
  return metadata && metadata->is_directory;
}

// A Maildir folder holds cur/ or new/ (tmp/ holds messages still being written).
bool holds_maildir(const Environment& env, const std::string& path) {
  return is_existing_directory(env, join_path(path, "cur")) ||
         is_existing_directory(env, join_path(path, "new"));
}

// A folder name of a Maildir tree that says sent: the whole name, or its last "."-part
// (Maildir++ ".Sent", ".INBOX.Sent Items", flattened "INBOX.Sent").
bool is_sent_maildir_name(std::string_view name) {
  if (is_sent_folder_name(name)) return true;
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && is_sent_folder_name(name.substr(dot + 1));
}

class StoreCollector {
 public:
  StoreCollector(const Environment& env, ClientStoreSearch& search) : env_(env), search_(search) {}

  // Adds the store at `path` unless the same file or folder was added already.
  void add(const std::string& path, StoreFormat format, const std::set<std::string>& identities) {
    const std::optional<PathMetadata> metadata = env_.metadata(path);
    if (!metadata) return;
    if (metadata->id != FileId{} && !stores_.insert(metadata->id).second) return;
    search_.stores.push_back({path, format, identities});
  }

  // Lists a folder a client keeps; an existing one that cannot be listed is reported once.
  std::optional<DirectoryListing> list_client_root(const std::string& path) {
    if (!is_existing_directory(env_, path)) return std::nullopt;
    Result<DirectoryListing> listing = env_.list_directory(path);
    if (!listing) {
      if (!search_.listing_error) search_.listing_error = listing.error();
      return std::nullopt;
    }
    return std::move(*listing);
  }

  // True the first time a folder is met (unknown identities always count as new).
  bool first_visit(const FileId& id) { return id == FileId{} || folders_.insert(id).second; }

 private:
  const Environment& env_;
  ClientStoreSearch& search_;
  std::set<FileId> stores_;
  std::set<FileId> folders_;
};

// The sent folders below one Thunderbird account folder, through "<folder>.sbd" children;
// every folder filed under a sent folder ("Sent.sbd/2023") is sent mail too.
void walk_account_folder(const Environment& env, StoreCollector& collector, const std::string& dir,
                         uint32_t depth, bool under_sent, const std::set<std::string>& identities) {
  const Result<DirectoryListing> listing = env.list_directory(dir);
  if (!listing || !collector.first_visit(listing->id)) return;
  for (const DirectoryEntry& entry : listing->entries) {
    const std::string path = join_path(dir, entry.name);
    const bool sbd = entry.name.size() > 4 && entry.name.ends_with(".sbd");
    if (sbd) {
      if (depth < MAIL_MAX_DEPTH && is_directory(env, path, entry)) {
        const std::string_view folder =
            std::string_view(entry.name).substr(0, entry.name.size() - 4);
        walk_account_folder(env, collector, path, depth + 1,
                            under_sent || is_sent_folder_name(folder), identities);
      }
    } else if (entry.name.ends_with(".msf") || entry.name.ends_with(".dat") ||
               entry.name.ends_with(".json") || entry.name.ends_with(".html")) {
      // Indexes and settings beside the mail, never mail.
    } else if (under_sent || is_sent_folder_name(entry.name)) {
      if (!is_directory(env, path, entry)) {
        collector.add(path, StoreFormat::mbox, identities);
      } else if (holds_maildir(env, path)) {
        // An account kept in Maildir form: the folder is a directory of messages.
        collector.add(path, StoreFormat::maildir, identities);
      }
    }
  }
}

void find_thunderbird_stores(const Environment& env, const std::string& home,
                             StoreCollector& collector) {
  std::set<FileId> profiles_seen;
  std::string buffer;
  for (std::string_view name : kThunderbirdRoots) {
    const std::string root = join_path(home, name);
    if (!is_existing_directory(env, root)) continue;
    std::vector<std::string> profiles;
    if (const auto ini =
            env.read_file(join_path(root, "profiles.ini"), kSettingsMaxBytes, buffer)) {
      profiles = thunderbird_profile_paths(ini->bytes, root, home);
    } else if (const auto listing = collector.list_client_root(root)) {
      for (const DirectoryEntry& entry : listing->entries) {
        const std::string path = join_path(root, entry.name);
        if (env.metadata(join_path(path, "prefs.js"))) profiles.push_back(path);
      }
    }
    for (const std::string& profile : profiles) {
      const std::optional<PathMetadata> metadata = env.metadata(profile);
      if (!metadata || !metadata->is_directory) continue;
      if (metadata->id != FileId{} && !profiles_seen.insert(metadata->id).second) continue;
      ThunderbirdAccounts accounts;
      if (const auto prefs =
              env.read_file(join_path(profile, "prefs.js"), kSettingsMaxBytes, buffer)) {
        accounts = thunderbird_accounts(read_user_prefs(prefs->bytes), profile, home);
      }
      for (std::string_view kind : {"Mail", "ImapMail"}) {
        const std::string accounts_dir = join_path(profile, kind);
        const Result<DirectoryListing> listing = env.list_directory(accounts_dir);
        if (!listing) continue;
        for (const DirectoryEntry& entry : listing->entries) {
          const std::string path = join_path(accounts_dir, entry.name);
          if (is_directory(env, path, entry)) {
            walk_account_folder(env, collector, path, 1, false, accounts.identities);
          }
        }
      }
      for (const std::string& folder : accounts.sent_folders) {
        const std::optional<PathMetadata> folder_metadata = env.metadata(folder);
        if (!folder_metadata) continue;
        if (!folder_metadata->is_directory) {
          collector.add(folder, StoreFormat::mbox, accounts.identities);
        } else if (holds_maildir(env, folder)) {
          collector.add(folder, StoreFormat::maildir, accounts.identities);
        }
      }
    }
  }
}

// The addresses of Evolution's mail identities: "Address=" in the [Mail Identity] group of
// each ~/.config/evolution/sources/*.source key file. Empty when there are none.
std::set<std::string> evolution_identities(const Environment& env, const std::string& home) {
  std::set<std::string> identities;
  const std::string dir = join_path(home, ".config/evolution/sources");
  const Result<DirectoryListing> listing = env.list_directory(dir);
  if (!listing) return identities;
  std::string buffer;
  for (const DirectoryEntry& entry : listing->entries) {
    if (!entry.name.ends_with(".source")) continue;
    const auto file = env.read_file(join_path(dir, entry.name), kSettingsMaxBytes, buffer);
    if (!file) continue;
    bool in_identity = false;
    std::string_view text = file->bytes;
    while (!text.empty()) {
      const size_t end = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with('[')) {
        in_identity = line == "[Mail Identity]";
      } else if (in_identity && line.starts_with("Address=") && line.size() > 8) {
        identities.insert(to_lower_ascii(line.substr(8)));
      }
    }
  }
  return identities;
}

void find_maildir_stores(const Environment& env, const std::string& home,
                         StoreCollector& collector) {
  const std::set<std::string> evolution = evolution_identities(env, home);
  for (std::string_view name : kMaildirRoots) {
    const std::set<std::string> unknown_identities;
    const std::set<std::string>& identities =
        name == kEvolutionLocal ? evolution : unknown_identities;
    struct Pending {
      std::string dir;
      uint32_t depth;
    };
    const std::string root = join_path(home, name);
    std::optional<DirectoryListing> root_listing = collector.list_client_root(root);
    if (!root_listing) continue;
    std::vector<Pending> stack{{root, 0}};
    while (!stack.empty()) {
      const Pending current = std::move(stack.back());
      stack.pop_back();
      DirectoryListing listing;
      if (root_listing) {
        listing = std::move(*root_listing);
        root_listing.reset();
      } else if (Result<DirectoryListing> next = env.list_directory(current.dir)) {
        listing = std::move(*next);
      } else {
        continue;
      }
      if (!collector.first_visit(listing.id)) continue;
      for (const DirectoryEntry& entry : listing.entries) {
        const std::string path = join_path(current.dir, entry.name);
        if (!is_directory(env, path, entry)) {
          if (is_sent_folder_name(entry.name)) {
            collector.add(path, StoreFormat::mbox, identities);
          }
          continue;
        }
        if (entry.name == "cur" || entry.name == "new" || entry.name == "tmp") continue;
        if (is_sent_maildir_name(entry.name) && holds_maildir(env, path)) {
          collector.add(path, StoreFormat::maildir, identities);
        }
        if (current.depth < MAIL_MAX_DEPTH) stack.push_back({path, current.depth + 1});
      }
    }
  }
}

}  // namespace

bool is_sent_folder_name(std::string_view name) {
  for (std::string_view sent : {"sent", "sent messages", "sent items", "sent mail", "sent-mail"}) {
    if (equals_ignoring_ascii_case(name, sent)) return true;
  }
  return false;
}

ClientStoreSearch find_client_sent_stores(const Environment& env) {
  ClientStoreSearch search;
  const std::optional<std::string> home = env.home();
  if (!home || home->empty()) return search;
  StoreCollector collector(env, search);
  find_thunderbird_stores(env, *home, collector);
  find_maildir_stores(env, *home, collector);
  return search;
}

}  // namespace qnl
