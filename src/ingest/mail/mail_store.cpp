#include "ingest/mail/mail_store.h"

#include <map>
#include <set>
#include <utility>

#include "common/unicode_text.h"

namespace qnl {

namespace {

// The number of a "V<number>" name: an optional "+" and ASCII digits within 32 bits.
std::optional<uint32_t> mail_version_number(std::string_view name) {
  // Names that are not UTF-8 fail here too: everything after the "V" must be ASCII.
  if (name.empty() || name.front() != 'V') return std::nullopt;
  name.remove_prefix(1);
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from wrapping, since it is at most
    // 4294967295 before the next step. "V4294967296" is refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool contains_sent_ascii_any_case(std::string_view text) {
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    // Setting bit 0x20 lowers an ASCII capital: "S" is 0x53 and becomes 0x73, "s". No byte but the
    // two cases of a letter gives that letter.
    if ((text[i] | 0x20) == 's' && (text[i + 1] | 0x20) == 'e' && (text[i + 2] | 0x20) == 'n' &&
        (text[i + 3] | 0x20) == 't') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> find_mail_root(const Environment& env) {
  const std::optional<std::string> home = env.home();
  if (!home) return std::nullopt;
  const std::string mail_folder = join_path(join_path(*home, "Library"), "Mail");
  const Result<DirectoryListing> listing = env.list_directory(mail_folder);
  if (!listing) return std::nullopt;
  std::optional<uint32_t> best;
  std::string best_name;
  for (const DirectoryEntry& entry : listing->entries) {
    const auto number = mail_version_number(entry.name);
    // Comparing numbers puts "V10" above "V9", which comparing the names would not.
    if (number && (!best || *number > *best)) {
      best = number;
      best_name = entry.name;
    }
  }
  if (!best) return std::nullopt;
  return join_path(mail_folder, best_name);
}

SentMailWalk walk_sent_mail(const std::string& root, std::optional<uint64_t> limit,
                            const Environment& env) {
  struct Pending {
    std::string dir;
    uint32_t depth;
  };
  SentMailWalk walk;
  if (limit && *limit == 0) return walk;
  // Only mailbox and folder names tell sent mail: a home folder or user name holding "sent"
  // must not make every mailbox the user's own writing.
  const auto below_root = [&root](std::string_view path) { return path.substr(root.size()); };
  // As in the notes walk: links back to an ancestor (or several to one folder) would list
  // the same mail again under ever more paths. A folder is listed again only from a smaller
  // depth, or when first reached by a path that does not say "sent" (whose files did not
  // count); each file is taken once.
  std::map<std::pair<FileId, bool>, uint32_t> listed_at;
  std::set<FileId> collected;
  const FileId unknown{};
  std::vector<Pending> stack{{root, 0}};
  bool full = false;
  bool at_root = true;
  while (!stack.empty() && !full) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (current.depth > MAIL_MAX_DEPTH) continue;
    const Result<DirectoryListing> listing = env.list_directory(current.dir);
    if (at_root && !listing) walk.root_listing = listing.error();
    at_root = false;
    if (!listing) continue;
    if (listing->id != unknown) {
      const auto key = std::make_pair(listing->id, path_mentions_sent(below_root(current.dir)));
      const auto [seen, first] = listed_at.try_emplace(key, current.depth);
      if (!first) {
        if (seen->second <= current.depth) continue;
        seen->second = current.depth;
      }
    }
    for (const DirectoryEntry& entry : listing->entries) {
      std::string path = join_path(current.dir, entry.name);
      bool directory = entry.type == EntryType::directory;
      if (entry.type == EntryType::other) {
        const std::optional<PathMetadata> metadata = env.metadata(path);
        directory = metadata && metadata->is_directory;
      }
      if (directory) {
        stack.push_back({std::move(path), current.depth + 1});
      } else if (has_emlx_extension(entry.name) && path_mentions_sent(below_root(path))) {
        if (const auto metadata = env.metadata(path);
            metadata && metadata->id != unknown && !collected.insert(metadata->id).second) {
          continue;
        }
        walk.paths.push_back(std::move(path));
        full = limit && walk.paths.size() >= *limit;
      }
      if (full) break;
    }
  }
  return walk;
}

std::vector<std::string> collect_sent_mail_files(const std::string& root,
                                                 std::optional<uint64_t> limit,
                                                 const Environment& env) {
  return walk_sent_mail(root, limit, env).paths;
}

bool has_emlx_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "emlx";
}

bool path_mentions_sent(std::string_view path) {
  bool ascii = true;
  for (char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Full lower-casing maps ASCII to ASCII, so plain paths skip ICU.
  if (ascii) return contains_sent_ascii_any_case(path);
  return to_lower_unicode(replace_invalid_utf8(path)).find("sent") != std::string::npos;
}

}  // namespace qnl
