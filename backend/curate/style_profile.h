// A description of how the user writes, measured from their own kept writing.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qnl::backend {

// A text and how many times it was seen.
using Tally = std::vector<std::pair<std::string, size_t>>;

struct StyleProfile {
  size_t samples = 0;
  double mean_words = 0;
  size_t median_words = 0;
  double mean_chars = 0;
  double lowercase_start_share =
      0;                           // of texts with a letter, those whose first letter is lower-case
  double all_lowercase_share = 0;  // of texts with a letter, those with no upper-case letter
  double period_end_share = 0;
  double question_share = 0;
  double exclamation_share = 0;
  double ellipsis_share = 0;
  double emoji_share = 0;
  Tally top_emoji;  // at most 5
  Tally greetings;  // opening words, at most 3
  Tally sign_offs;  // closing words, at most 3
  Tally phrases;    // two- and three-word phrases seen at least 3 times, at most 5
};

// Measures `texts` (the user's own words, already redacted). Redaction marks never count as
// phrases.
StyleProfile build_style_profile(const std::vector<std::string>& texts);

// The profile as JSON: every field above, tallies as [{"text", "count"}].
nlohmann::ordered_json style_profile_json(const StyleProfile& profile);

// Short sentences describing the profile for the user, in a fixed order.
std::vector<std::string> style_profile_summary(const StyleProfile& profile);

}  // namespace qnl::backend
