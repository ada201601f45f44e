// The per-user audit log, users/{user}/audit.jsonl under the data directory: one JSON line
// for every stored, curated, trained or exported batch. It holds counts and ids only, never
// the user's text.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace qnl::backend {

class AuditLog {
 public:
  explicit AuditLog(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Appends {"time", "action", ...fields} as one line. `user` must already be a validated
  // path segment. The directory and file are created owner-only when missing.
  Status append(std::string_view user, std::string_view action, const nlohmann::ordered_json& fields);

  // users/{user}/audit.jsonl for a validated user id.
  std::filesystem::path path_for(std::string_view user) const;

  // users/{user}, the user's own directory (created owner-only on first use by append).
  std::filesystem::path user_dir(std::string_view user) const;

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
};

}  // namespace qnl::backend
