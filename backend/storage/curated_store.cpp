/*
 * Stores curated examples as rows with JSON columns, plus a style profile for each run, and reads
 * them back. The profile row doubles as the mark that a run finished curation: both the pruning in
 * save and latest_curated_run find curated runs by joining profiles with runs and ordering by seq.
 * Each store method leases a connection for its own duration, so nothing but the pool is shared
 * between calls.
 */
#include "storage/curated_store.h"

#include <nlohmann/json.hpp>

#include "storage/time_text.h"

namespace qnl::backend {

// Absent optionals are left out instead of written as null: a turn "hi" from an unknown author
// becomes {"text":"hi","is_user":false}. An empty context becomes "[]".
std::string context_json(const std::vector<ContextTurn>& context) {
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const auto& turn : context) {
    nlohmann::ordered_json j = {{"text", turn.text}, {"is_user", turn.is_user}};
    if (turn.author) j["author"] = *turn.author;
    if (turn.time_ms) j["time_ms"] = *turn.time_ms;
    turns.push_back(std::move(j));
  }
  return turns.dump();
}

// Examples, profile and pruning share one transaction, and each step returns its error from the
// lambda so that the transaction sees the failure.
Status CuratedStore::save(std::string_view run_id, std::string_view user,
                          const std::vector<CuratedExample>& examples,
                          std::string_view profile_json) {
  auto db = pool_.lease();
  return db->transaction([&]() -> Status {
    auto insert = db->prepare(
        "INSERT INTO curated_examples(run_id, ordinal, user_id, kind, thread_id, context, "
        "completion, item_ids, "
        "time_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::move(insert).error();
    // Positions count from 0; examples() sorts by them to restore the order given here.
    int64_t ordinal = 0;
    for (const auto& example : examples) {
      // Text is bound as views, so it has to live until run() returns: `ids` is a local, and the
      // string from context_json lasts to the end of the whole chained expression.
      const std::string ids = nlohmann::json(example.item_ids).dump();
      auto done = insert->bind(1, run_id)
                      .bind(2, ordinal++)
                      .bind(3, user)
                      .bind(4, std::string_view(example.kind))
                      .bind(5, example.thread_id)
                      .bind(6, std::string_view(context_json(example.context)))
                      .bind(7, std::string_view(example.completion))
                      .bind(8, std::string_view(ids))
                      .bind(9, example.time_ms)
                      .run();
      if (!done) return done;
    }
    // Written even when there are no examples, so such a run still counts as curated.
    auto profile = db->prepare(
        "INSERT OR REPLACE INTO style_profiles(run_id, user_id, profile, created_at) VALUES(?, ?, "
        "?, ?)");
    if (!profile) return std::move(profile).error();
    if (auto done = profile->bind(1, run_id)
                        .bind(2, user)
                        .bind(3, profile_json)
                        .bind(4, std::string_view(now_rfc3339()))
                        .run();
        !done) {
      return done;
    }
    // Comes after the profile insert so that this run takes part in the ranking. If the user has
    // profiles for runs with seq 4, 5, 7 and 9, the newest three are 9, 7 and 5, and the examples
    // of 4 are deleted. A run without examples still takes one of the three places.
    auto prune = db->prepare(
        "DELETE FROM curated_examples WHERE user_id = ?1 AND run_id NOT IN ("
        "SELECT s.run_id FROM style_profiles s JOIN runs r ON r.id = s.run_id WHERE s.user_id = ?1 "
        "ORDER BY r.seq DESC LIMIT ?2)");
    if (!prune) return std::move(prune).error();
    return prune->bind(1, user).bind(2, int64_t{kCuratedRunsKept}).run();
  });
}

Result<std::vector<CuratedExample>> CuratedStore::examples(std::string_view run_id) {
  auto db = pool_.lease();
  auto query = db->prepare(
      "SELECT kind, thread_id, context, completion, item_ids, time_ms FROM curated_examples WHERE "
      "run_id = ? "
      "ORDER BY ordinal");
  if (!query) return std::move(query).error();
  query->bind(1, run_id);
  std::vector<CuratedExample> examples;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    CuratedExample example;
    example.kind = query->text(0);
    example.thread_id = query->optional_text(1);
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // array, so the example is kept with an empty context.
    const auto context = nlohmann::json::parse(query->text(2), nullptr, /*allow_exceptions=*/false);
    if (context.is_array()) {
      for (const auto& turn : context) {
        if (!turn.is_object()) continue;
        ContextTurn t;
        t.text = turn.value("text", "");
        t.is_user = turn.value("is_user", false);
        // The type is checked before reading; a missing or non-string author stays nullopt, which
        // keeps "unknown" apart from an empty name.
        if (turn.contains("author") && turn["author"].is_string())
          t.author = turn["author"].get<std::string>();
        if (turn.contains("time_ms") && turn["time_ms"].is_number_integer())
          t.time_ms = turn["time_ms"].get<int64_t>();
        example.context.push_back(std::move(t));
      }
    }
    example.completion = query->text(3);
    const auto ids = nlohmann::json::parse(query->text(4), nullptr, /*allow_exceptions=*/false);
    if (ids.is_array()) {
      for (const auto& id : ids) {
        if (id.is_number_integer()) example.item_ids.push_back(id.get<int64_t>());
      }
    }
    example.time_ms = query->optional_integer(5);
    examples.push_back(std::move(example));
  }
  return examples;
}

// A run without a profile is a success holding nullopt; an error means that the query itself
// failed.
Result<std::optional<std::string>> CuratedStore::style_profile(std::string_view run_id) {
  auto db = pool_.lease();
  auto query = db->prepare("SELECT profile FROM style_profiles WHERE run_id = ?");
  if (!query) return std::move(query).error();
  query->bind(1, run_id);
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(query->text(0));
}

// Uses the same join and order as the pruning in save, so the run it picks is the last one whose
// examples would be pruned. A profile without a matching runs row is not considered.
Result<std::optional<std::string>> CuratedStore::latest_curated_run(std::string_view user) {
  auto db = pool_.lease();
  auto query = db->prepare(
      "SELECT s.run_id FROM style_profiles s JOIN runs r ON r.id = s.run_id WHERE s.user_id = ? "
      "ORDER BY r.seq DESC LIMIT 1");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(query->text(0));
}

}  // namespace qnl::backend
