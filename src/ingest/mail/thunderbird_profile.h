// Thunderbird's profile list (profiles.ini) and account settings (prefs.js), read as the
// client writes them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qnl {

// The profile folders a profiles.ini names: the Path of each [Profile…] section, a relative
// one joined to `root` (the folder holding the file). A path with an empty, "." or ".."
// segment is left out, as is an absolute one that is not below `home`.
std::vector<std::string> thunderbird_profile_paths(std::string_view ini, const std::string& root,
                                                   const std::string& home);

// The user_pref("name", value) lines of a prefs.js: string values unescaped, other values
// (true, 12) as written. The last line for a name wins; lines of another shape are skipped.
std::map<std::string, std::string> read_user_prefs(std::string_view prefs_js);

// What a profile's settings say of the user's sent mail.
struct ThunderbirdAccounts {
  std::set<std::string> identities;       // mail.identity.*.useremail, ASCII lower-cased
  std::vector<std::string> sent_folders;  // the files the identities' fcc_folder names
};

// The identities and sent folders of the profile at `profile_dir` from its prefs. An
// fcc_folder ("mailbox://nobody@Local%20Folders/Sent", "imap://ann@imap.example.com/INBOX/Sent")
// goes to the folder of the account its scheme, user and host name (its directory-rel, else
// its directory when below `home`, else Mail/<host> or ImapMail/<host>), nested folders under
// "<name>.sbd". One whose path has an empty, "." or ".." segment is left out, and so is one of
// an identity with fcc false.
ThunderbirdAccounts thunderbird_accounts(const std::map<std::string, std::string>& prefs,
                                         const std::string& profile_dir, const std::string& home);

// "%XX" escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace qnl
