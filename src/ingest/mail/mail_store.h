// Finding the local Mail store and the sent-message files inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/environment.h"

namespace qnl {

// Directories deeper than this below the root are not listed; files directly inside a
// directory at this depth are still collected.
inline constexpr uint32_t MAIL_MAX_DEPTH = 8;

// The Mail folder ($HOME/Library/Mail) joined with its "V<number>" entry of the largest
// number (optional "+", ASCII digits, within 32 bits; the first listed wins a tie; the entry's
// kind is not examined). nullopt when HOME is unset, the folder cannot be read or no entry
// qualifies.
std::optional<std::string> find_mail_root(const Environment& env = system_environment());

// The sent-mail files below `root` and the outcome of listing the root itself.
struct SentMailWalk {
  std::vector<std::string> paths;  // in the order the walk met them
  Status root_listing = Ok{};      // how listing the root went (Environment::list_directory)
};

// Walks `root` depth-first with an explicit stack, following symbolic links, listing
// directories down to MAIL_MAX_DEPTH. Collects files whose extension is exactly "emlx" and
// whose path below `root` (mailbox and folder names), lower-cased, contains "sent"; stops
// the walk once `limit` files are held.
// Unlistable directories are passed over.
SentMailWalk walk_sent_mail(const std::string& root, std::optional<uint64_t> limit,
                            const Environment& env = system_environment());

// The paths of walk_sent_mail.
std::vector<std::string> collect_sent_mail_files(const std::string& root,
                                                 std::optional<uint64_t> limit,
                                                 const Environment& env = system_environment());

// True when the text after the last "." of the file name is exactly "emlx" (a name whose only
// "." is its first character has no extension).
bool has_emlx_extension(std::string_view file_name);

// True when `path`, read as UTF-8 and fully lower-cased, contains "sent".
bool path_mentions_sent(std::string_view path);

}  // namespace qnl
