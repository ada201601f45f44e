// The per-user audit log, users/{user}/audit.jsonl under the data directory: one JSON line
// for every stored, curated, trained or exported batch. It holds counts and ids only, never
// the user's text.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qnl::backend {

class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Appends {"time", "action", ...fields} as one line. `user` must already be a validated
  // path segment. The directory and file are created owner-only when missing.
  Status append(std::string_view user, std::string_view action,
                const nlohmann::ordered_json& fields);

  // Appends one line to the data directory's own log, audit.jsonl beside users/: for what
  // outlives a user's directory (that the user's data was deleted).
  Status append_service(std::string_view action, const nlohmann::ordered_json& fields);

  // Removes users/{user} with everything in it (the user's log included), adding the bytes
  // of its files to `bytes`; taken under the log's lock so no line lands in between.
  Status remove_user_dir(std::string_view user, int64_t& bytes);

  // audit.jsonl in the data directory itself.
  std::filesystem::path service_path() const { return data_dir_ / "audit.jsonl"; }

  // users/{user}/audit.jsonl for a validated user id.
  std::filesystem::path path_for(std::string_view user) const;

  // users/{user}, the user's own directory (created owner-only on first use by append).
  std::filesystem::path user_dir(std::string_view user) const;

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
};

}  // namespace qnl::backend
