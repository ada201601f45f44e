// The curate stage: examples from items, duplicates removed, non-writing and short replies
// filtered, personal data redacted or excluded, and the style profile measured.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "curate/style_profile.h"
#include "storage/curated_example.h"
#include "storage/item_store.h"

namespace qnl::backend {

struct CurationCounts {
  size_t input_conversations = 0;  // examples built from the items
  size_t output_completions = 0;   // examples kept
  size_t dropped_duplicate = 0;    // exact and near duplicates
  size_t dropped_short = 0;        // reaction rows and replies too short to teach from
  size_t redacted_severe =
      0;  // examples in which personal data was redacted or that were excluded for it
  size_t excluded_sensitive =
      0;  // examples excluded for card or account numbers in the user's own words
  size_t superseded_items = 0;  // older versions of re-sent items
};

struct CurationResult {
  std::vector<CuratedExample> examples;  // kept, redacted
  StyleProfile profile;
  CurationCounts counts;
};

// Receives each progress event ("dedupe_completed", "quality_filter", "pii_filter",
// "style_profile_built") with its data; a failure stops the curation with that error.
using CurationEvents = std::function<Status(std::string_view event, nlohmann::ordered_json data)>;

// Runs every curation step over `items` (input_conversations = output_completions +
// dropped_duplicate + dropped_short + excluded_sensitive).
Result<CurationResult> curate_items(const std::vector<StoredItem>& items,
                                    const CurationEvents& events);

// The data of "curate_completed": the counts and `style_profile_summary`.
nlohmann::ordered_json curate_completed_data(const CurationResult& result);

}  // namespace qnl::backend
