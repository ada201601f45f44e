/*
 * Runs a batch through the curation stages in a fixed order: build, deduplicate, filter short
 * replies, redact, measure style. After each stage from deduplication on, an event reports its
 * counts, and a failed event ends the run with that error and no partial result. Examples are
 * moved from stage to stage, while the texts for the style profile are collected on the side from
 * both short and kept replies.
 */
#include "curate/curation.h"

#include "curate/conversations.h"
#include "curate/dedupe.h"
#include "curate/pii_redactor.h"
#include "curate/quality_filter.h"

namespace qnl::backend {

// `events` must hold a callable, since it is called unconditionally and an empty std::function
// throws.
Result<CurationResult> curate_items(const std::vector<StoredItem>& items,
                                    const CurationEvents& events) {
  CurationResult result;
  CurationCounts& counts = result.counts;
  BuiltExamples built = build_examples(items);
  counts.input_conversations = built.examples.size();
  counts.superseded_items = built.superseded_items;

  // `unique.kept` holds positions in `built.examples`, so that vector must not be reordered or
  // shrunk before the loop below has used them.
  const DedupeResult unique = remove_duplicates(built.examples);
  counts.dropped_duplicate = unique.exact + unique.near;
  if (auto sent = events("dedupe_completed", {{"removed", counts.dropped_duplicate},
                                              {"exact", unique.exact},
                                              {"near", unique.near},
                                              {"superseded_items", counts.superseded_items}});
      !sent) {
    return std::move(sent).error();
  }

  std::vector<CuratedExample> writing;
  // The style profile also measures short replies: how briefly someone answers is style.
  std::vector<std::string> style_texts;
  size_t reactions = 0, short_replies = 0;
  for (size_t index : unique.kept) {
    CuratedExample& example = built.examples[index];
    // Reactions are tested first, so a row that is both a reaction and too short is counted once,
    // as a reaction.
    if (is_reaction_row(example.completion)) {
      ++reactions;
    } else if (is_too_short(example.completion)) {
      ++short_replies;
      PiiScan scan = redact_personal_data(example.completion);
      // A short reply enters the profile only in redacted form, and not at all when its scan is
      // severe.
      if (!scan.severe()) style_texts.push_back(std::move(scan.text));
    } else {
      writing.push_back(std::move(example));
    }
  }
  counts.dropped_short = reactions + short_replies;
  if (auto sent = events("quality_filter", {{"filtered", counts.dropped_short},
                                            {"reactions", reactions},
                                            {"too_short", short_replies}});
      !sent) {
    return std::move(sent).error();
  }

  size_t redacted = 0;
  for (CuratedExample& example : writing) {
    PiiScan reply = redact_personal_data(example.completion);
    // Only the user's own completion can exclude an example. Severe data in a context turn is
    // replaced by a mark below and the example stays.
    if (reply.severe()) {
      ++counts.excluded_sensitive;
      continue;
    }
    // One flag covers the completion and all context turns, so an example with several findings
    // still adds 1 to `redacted`. Removing an author does not set it.
    bool touched = reply.any();
    example.completion = std::move(reply.text);
    for (ContextTurn& turn : example.context) {
      PiiScan scan = redact_personal_data(turn.text);
      touched = touched || scan.any();
      turn.text = std::move(scan.text);
      if (turn.author) {
        // Handles are phone numbers and addresses themselves; the model needs only who is who.
        turn.author = std::nullopt;
      }
    }
    if (touched) ++redacted;
    result.examples.push_back(std::move(example));
  }
  // Includes the excluded examples: 5 redacted and 2 excluded give 7. The two counters overlap and
  // must not be added together.
  counts.redacted_severe = redacted + counts.excluded_sensitive;
  if (auto sent = events("pii_filter", {{"filtered", counts.redacted_severe},
                                        {"redacted", redacted},
                                        {"excluded", counts.excluded_sensitive}});
      !sent) {
    return std::move(sent).error();
  }

  // Runs after redaction, so the profile sees marks in place of personal data. The completions are
  // copied because the result still needs them.
  for (const auto& example : result.examples) style_texts.push_back(example.completion);
  result.profile = build_style_profile(style_texts);
  counts.output_completions = result.examples.size();
  if (auto sent = events("style_profile_built", {{"samples", result.profile.samples}}); !sent) {
    return std::move(sent).error();
  }
  return result;
}

// ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
// output.
nlohmann::ordered_json curate_completed_data(const CurationResult& result) {
  const CurationCounts& c = result.counts;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["input_conversations"] = c.input_conversations;
  data["output_completions"] = c.output_completions;
  data["dropped_short"] = c.dropped_short;
  data["dropped_duplicate"] = c.dropped_duplicate;
  data["redacted_severe"] = c.redacted_severe;
  data["excluded_sensitive"] = c.excluded_sensitive;
  data["superseded_items"] = c.superseded_items;
  data["style_profile_summary"] = style_profile_summary(result.profile);
  return data;
}

}  // namespace qnl::backend
