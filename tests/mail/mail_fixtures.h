// Small builders for .emlx files and Mail stores used by the mail tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/environment.h"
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

// The system's environment with listings sorted by name (so a test can tell which files come
// first) and chosen directories failing to list with a chosen errno.
class ScriptedEnvironment final : public EnvironmentWrapper {
 public:
  std::map<std::string, int> failures;  // directory path -> errno

  Result<DirectoryListing> list_directory(const std::string& dir) const override {
    if (auto it = failures.find(dir); it != failures.end()) return listing_error(it->second);
    Result<DirectoryListing> listing = EnvironmentWrapper::list_directory(dir);
    if (!listing) return listing;
    std::sort(listing->entries.begin(), listing->entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return listing;
  }
};

// A file system held in memory: directory path -> entries in listing order, no files. The
// other calls go to the system's environment.
class ListedEnvironment final : public EnvironmentWrapper {
 public:
  std::map<std::string, std::vector<DirectoryEntry>> dirs;

  Result<DirectoryListing> list_directory(const std::string& dir) const override {
    auto it = dirs.find(dir);
    if (it == dirs.end()) return listing_error(ENOENT);
    return DirectoryListing{{}, it->second};
  }

  std::optional<PathMetadata> metadata(const std::string& path) const override {
    if (dirs.count(path) == 0) return std::nullopt;
    return PathMetadata{true, 0, {}};
  }
};

}  // namespace qnl::testing
