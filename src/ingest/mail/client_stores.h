// Finding the sent mail that Linux mail clients keep under HOME: Thunderbird profiles,
// Evolution's local folders and Maildir trees.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/environment.h"

namespace qnl {

// How a store holds its messages.
enum class StoreFormat { mbox, maildir };

// One sent-mail folder: an mbox file or a Maildir folder (the one holding cur/ and new/).
struct SentStore {
  std::string path;
  StoreFormat format = StoreFormat::mbox;
  // The addresses the user sends as, ASCII lower-cased; empty when the client does not say.
  std::set<std::string> identities;

  friend bool operator==(const SentStore&, const SentStore&) = default;
};

// The stores found and the first client folder that exists but could not be listed.
struct ClientStoreSearch {
  std::vector<SentStore> stores;
  std::optional<Error> listing_error;
};

// Finds the sent-mail stores under HOME, each once (by device and inode):
// - Thunderbird (~/.thunderbird, its Flatpak and Snap homes, ~/.config/thunderbird): the
//   profiles profiles.ini names (without one, the folders beside it holding prefs.js); in
//   each, the folders below Mail/<account>/ and ImapMail/<account>/ (through "*.sbd") named as
//   sent folders and those filed under one ("Sent.sbd/2023"; .msf indexes are no mail), and
//   the fcc_folder files prefs.js names, with the profile's identities;
// - Maildir trees (~/Maildir, ~/Mail, ~/.mail, ~/.maildir, Evolution's
//   ~/.local/share/evolution/mail/local): folders named as sent folders (the name, or its
//   last "."-part for Maildir++ names like ".INBOX.Sent") holding cur/ or new/, and mbox
//   files named as sent folders; Evolution's with the addresses of its mail identities
//   (~/.config/evolution/sources/*.source).
// Walks go at most MAIL_MAX_DEPTH folders down; folders that cannot be listed are passed over.
ClientStoreSearch find_client_sent_stores(const Environment& env = system_environment());

// True when `name`, ASCII case ignored, is one of "Sent", "Sent Messages", "Sent Items",
// "Sent Mail" or "sent-mail".
bool is_sent_folder_name(std::string_view name);

}  // namespace qnl
