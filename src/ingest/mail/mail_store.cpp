#include "ingest/mail/mail_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/unicode_text.h"

namespace qnl {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class SystemMailFileSystem final : public MailFileSystem {
 public:
  int list(const std::string& dir, const Visit& visit) const override {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return errno;
    while (const dirent* entry = ::readdir(handle.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ListedKind kind = ListedKind::unknown;
      if (entry->d_type == DT_DIR) kind = ListedKind::directory;
      // Links and unknown types need a stat that follows them; everything else is no directory.
      else if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
        kind = ListedKind::not_directory;
      if (!visit(name, kind)) break;
    }
    return 0;
  }

  bool is_directory(const std::string& path) const override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
};

std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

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
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool contains_sent_ascii_any_case(std::string_view text) {
  for (size_t i = 0; i + 4 <= text.size(); ++i) {
    if ((text[i] | 0x20) == 's' && (text[i + 1] | 0x20) == 'e' && (text[i + 2] | 0x20) == 'n' &&
        (text[i + 3] | 0x20) == 't') {
      return true;
    }
  }
  return false;
}

}  // namespace

const MailFileSystem& system_mail_file_system() {
  static const SystemMailFileSystem fs;
  return fs;
}

std::optional<std::string> find_mail_root(const MailFileSystem& fs) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const std::string mail_folder = join_path(join_path(home, "Library"), "Mail");
  std::optional<uint32_t> best;
  std::string best_name;
  const int error = fs.list(mail_folder, [&](std::string_view name, ListedKind) {
    const auto number = mail_version_number(name);
    if (number && (!best || *number > *best)) {
      best = number;
      best_name = name;
    }
    return true;
  });
  if (error != 0 || !best) return std::nullopt;
  return join_path(mail_folder, best_name);
}

SentMailWalk walk_sent_mail(const std::string& root, std::optional<uint64_t> limit,
                            const MailFileSystem& fs) {
  struct Pending {
    std::string dir;
    uint32_t depth;
  };
  SentMailWalk walk;
  if (limit && *limit == 0) return walk;
  // Only mailbox and folder names tell sent mail: a home folder or user name holding "sent"
  // must not make every mailbox the user's own writing.
  const auto below_root = [&root](std::string_view path) { return path.substr(root.size()); };
  std::vector<Pending> stack{{root, 0}};
  bool full = false;
  bool at_root = true;
  while (!stack.empty() && !full) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (current.depth > MAIL_MAX_DEPTH) continue;
    const int error = fs.list(current.dir, [&](std::string_view name, ListedKind kind) {
      std::string path = join_path(current.dir, name);
      const bool directory =
          kind == ListedKind::directory || (kind == ListedKind::unknown && fs.is_directory(path));
      if (directory) {
        stack.push_back({std::move(path), current.depth + 1});
      } else if (has_emlx_extension(name) && path_mentions_sent(below_root(path))) {
        walk.paths.push_back(std::move(path));
        full = limit && walk.paths.size() >= *limit;
      }
      return !full;
    });
    if (at_root) walk.root_error = error;
    at_root = false;
  }
  return walk;
}

std::vector<std::string> collect_sent_mail_files(const std::string& root,
                                                 std::optional<uint64_t> limit,
                                                 const MailFileSystem& fs) {
  return walk_sent_mail(root, limit, fs).paths;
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
