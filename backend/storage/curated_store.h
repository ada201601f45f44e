// Curated examples and style profiles, per run: written by the curate stage, read by the
// model library when it trains, evaluates or exports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/curated_example.h"
#include "storage/sqlite.h"

namespace qnl::backend {

// Runs whose curated examples are kept per user; older ones are pruned (their profiles stay).
inline constexpr int kCuratedRunsKept = 3;

class CuratedStore {
 public:
  explicit CuratedStore(ConnectionPool& pool) : pool_(pool) {}

  // Stores the run's examples (ordinal = position) and its style profile JSON in one
  // transaction, then prunes examples of the user's older runs beyond kCuratedRunsKept.
  Status save(std::string_view run_id, std::string_view user,
              const std::vector<CuratedExample>& examples, std::string_view profile_json);

  // The run's examples in ordinal order; empty when the run stored none.
  Result<std::vector<CuratedExample>> examples(std::string_view run_id);

  // The run's style profile JSON, or nullopt.
  Result<std::optional<std::string>> style_profile(std::string_view run_id);

  // The id of the user's most recent run that finished curation, or nullopt.
  Result<std::optional<std::string>> latest_curated_run(std::string_view user);

 private:
  ConnectionPool& pool_;
};

// An example's context as stored: [{"text", "is_user", "author"?, "time_ms"?}].
std::string context_json(const std::vector<ContextTurn>& context);

}  // namespace qnl::backend
