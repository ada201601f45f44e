// Builds a Mail store of generated sent messages shaped like real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qnl::bench {

// Totals of a generated store.
struct GeneratedStore {
  std::filesystem::path root;  // the V<number> folder
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Writes `count` sent .emlx files under home/Library/Mail/V10 (a few hundred per mailbox
// folder, like the real layout): plain and multipart messages, replies with quoted history
// and signatures, folded headers, some non-ASCII text. Deterministic for a given seed.
GeneratedStore generate_sent_mail_store(const std::filesystem::path& home, uint64_t count,
                                        uint32_t seed);

// Totals of a generated Thunderbird profile.
struct GeneratedProfile {
  std::filesystem::path profile;                 // the profile folder
  std::vector<std::filesystem::path> mailboxes;  // its sent mbox files
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t largest_message = 0;
};

// Writes a Thunderbird profile under home/.thunderbird (profiles.ini, prefs.js with the
// sender's identity) whose Local Folders, IMAP and [Gmail] sent folders hold `count` sent
// messages as the client stores them: "From - " separators, X-Mozilla-Status headers, body
// lines beginning "From " quoted. One message carries an attachment of `attachment_bytes`
// (base64), so that the largest message is known. Deterministic for a given seed.
GeneratedProfile generate_thunderbird_profile(const std::filesystem::path& home, uint64_t count,
                                              uint64_t attachment_bytes, uint32_t seed);

}  // namespace qnl::bench
