// Small builders for .emlx files and Mail stores used by the mail tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ingest/mail/mail_store.h"

namespace qnl::testing {

// An .emlx file around `message`: its length line, the message, and a property-list trailer.
inline std::string emlx(const std::string& message) {
  return std::to_string(message.size()) + "\n" + message +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>flags</key>\n<integer>8590195713</integer>\n</dict>\n</plist>\n";
}

// A plain sent message with the given body.
inline std::string sent_message(const std::string& body, const std::string& subject = "Hello") {
  return "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 15 Jan 2024 10:30:00 +0100\r\n\r\n" + body;
}

// The system file system with listings sorted by name (so a test can tell which files come
// first) and chosen directories failing to list with a chosen errno.
class ScriptedFileSystem final : public MailFileSystem {
 public:
  std::map<std::string, int> failures;  // directory path -> errno

  int list(const std::string& dir, const Visit& visit) const override {
    if (auto it = failures.find(dir); it != failures.end()) return it->second;
    std::vector<std::pair<std::string, ListedKind>> entries;
    const int error =
        system_mail_file_system().list(dir, [&](std::string_view name, ListedKind kind) {
          entries.emplace_back(std::string(name), kind);
          return true;
        });
    if (error != 0) return error;
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, kind] : entries) {
      if (!visit(name, kind)) break;
    }
    return 0;
  }

  bool is_directory(const std::string& path) const override {
    return system_mail_file_system().is_directory(path);
  }
};

// A file system held in memory: directory path -> entries in listing order, no files.
class ListedFileSystem final : public MailFileSystem {
 public:
  std::map<std::string, std::vector<std::pair<std::string, ListedKind>>> dirs;

  int list(const std::string& dir, const Visit& visit) const override {
    auto it = dirs.find(dir);
    if (it == dirs.end()) return ENOENT;
    for (const auto& [name, kind] : it->second) {
      if (!visit(name, kind)) break;
    }
    return 0;
  }

  bool is_directory(const std::string& path) const override { return dirs.count(path) != 0; }
};

}  // namespace qnl::testing
