/*
 * Stores the responses shown to a user for judging and the verdicts given on them. record_prompts
 * gives each prompt its id, prompt finds one again by id and user, add_judgment files a verdict
 * under that id, and judgments joins the two back together. Both reads leave out prompts whose run
 * is no longer stored, so leftovers of a deletion do not show up. migrate has to run first, since
 * it creates the tables and the id counter.
 */
#include "storage/eval_store.h"

#include <array>

#include "storage/migrations.h"
#include "storage/time_text.h"

namespace qnl::backend {
namespace {

// Never edit a step once released; add a new one.
constexpr std::array<std::string_view, 3> kEvalSteps = {
    R"sql(
CREATE TABLE eval_prompts(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  situation TEXT NOT NULL,
  response TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX eval_prompts_by_user ON eval_prompts(user_id, id);
CREATE TABLE eval_judgments(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  prompt_id INTEGER NOT NULL REFERENCES eval_prompts(id),
  verdict TEXT NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX eval_judgments_by_user ON eval_judgments(user_id, id);
)sql",
    // The last prompt id given out: ids never come back after their rows are deleted, so a
    // stale page's verdict cannot land on a newer prompt.
    R"sql(
CREATE TABLE eval_prompt_ids(last_id INTEGER NOT NULL);
INSERT INTO eval_prompt_ids(last_id) SELECT COALESCE(MAX(id), 0) FROM eval_prompts;
)sql",
    // The user's own version of a response they chose to edit.
    R"sql(
ALTER TABLE eval_judgments ADD COLUMN edited TEXT;
)sql"};

// A prompt counts only while the run whose model answered it is stored.
constexpr std::string_view kPromptOfStoredRun =
    "EXISTS (SELECT 1 FROM runs r WHERE r.id = p.job_id AND r.user_id = p.user_id)";

}  // namespace

Status EvalStore::migrate() {
  auto db = pool_.lease();
  return apply_migrations(*db, "eval", kEvalSteps);
}

Status EvalStore::record_prompts(std::string_view user, std::vector<EvalPrompt>& prompts) {
  auto db = pool_.lease();
  const std::string now = now_rfc3339();
  return db->transaction([&]() -> Status {
    // Past both the last id given out and any row stored without the counter.
    auto last = db->prepare(
        "SELECT MAX(COALESCE((SELECT MAX(last_id) FROM eval_prompt_ids), 0), "
        "COALESCE((SELECT MAX(id) FROM eval_prompts), 0)), EXISTS (SELECT 1 FROM eval_prompt_ids)");
    if (!last) return std::move(last).error();
    if (auto row = last->step(); !row) return std::move(row).error();
    int64_t next = last->integer(0);
    const bool counted = last->integer(1) != 0;
    auto insert = db->prepare(
        "INSERT INTO eval_prompts(id, user_id, job_id, situation, response, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!insert) return std::move(insert).error();
    for (auto& prompt : prompts) {
      // One prepared statement serves all prompts, and SQLite refuses new values on a statement
      // that has run until it is reset.
      insert->reset();
      // Written straight into the caller's vector, so the ids are to be used only when the whole
      // call succeeds; after a failure they may belong to no row.
      prompt.id = ++next;
      auto done = insert->bind(1, prompt.id)
                      .bind(2, user)
                      .bind(3, std::string_view(prompt.job_id))
                      .bind(4, std::string_view(prompt.situation))
                      .bind(5, std::string_view(prompt.response))
                      .bind(6, std::string_view(now))
                      .run();
      if (!done) return done;
    }
    // The counter is saved in the same transaction as the rows, so the two cannot drift apart. The
    // counter table may still be empty, and an UPDATE would then change nothing, hence the INSERT.
    auto update = db->prepare(counted ? "UPDATE eval_prompt_ids SET last_id = ?"
                                      : "INSERT INTO eval_prompt_ids(last_id) VALUES(?)");
    if (!update) return std::move(update).error();
    return update->bind(1, next).run();
  });
}

Result<std::optional<EvalPrompt>> EvalStore::prompt(std::string_view user, int64_t id) {
  auto db = pool_.lease();
  // The added condition refers to the prompt table as `p`, so a query that uses it must keep that
  // alias. An unknown id, another user's prompt and a prompt whose run is gone all give the same
  // empty answer.
  auto query = db->prepare(
      "SELECT p.id, p.job_id, p.situation, p.response FROM eval_prompts p WHERE p.id = ? AND "
      "p.user_id = ? AND " +
      std::string(kPromptOfStoredRun));
  if (!query) return std::move(query).error();
  query->bind(1, id).bind(2, user);
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<EvalPrompt>{};
  return std::optional<EvalPrompt>(
      EvalPrompt{query->integer(0), query->text(1), query->text(2), query->text(3)});
}

Status EvalStore::add_judgment(std::string_view user, int64_t prompt_id, std::string_view verdict,
                               const std::optional<std::string>& reason,
                               const std::optional<std::string>& edited) {
  auto db = pool_.lease();
  return db->transaction([&]() -> Status {
    // Each call adds a row, so a second verdict on the same prompt stands beside the first, and
    // judgments returns both in the order they were given.
    auto insert = db->prepare(
        "INSERT INTO eval_judgments(user_id, prompt_id, verdict, reason, created_at, edited) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!insert) return std::move(insert).error();
    return insert->bind(1, user)
        .bind(2, prompt_id)
        .bind(3, verdict)
        .bind(4, reason)
        .bind(5, std::string_view(now_rfc3339()))
        .bind(6, edited)
        .run();
  });
}

Result<std::vector<EvalJudgment>> EvalStore::judgments(std::string_view user) {
  auto db = pool_.lease();
  auto query = db->prepare(
      "SELECT p.id, p.job_id, p.situation, p.response, j.verdict, j.reason, j.created_at, "
      "j.edited "
      "FROM eval_judgments j JOIN eval_prompts p ON p.id = j.prompt_id WHERE j.user_id = ? AND " +
      std::string(kPromptOfStoredRun) + " ORDER BY j.id");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  std::vector<EvalJudgment> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    // The column numbers follow the order of the SELECT list, so a column added there anywhere but
    // at the end shifts the ones after it.
    out.push_back({EvalPrompt{query->integer(0), query->text(1), query->text(2), query->text(3)},
                   query->text(4), query->optional_text(5), query->text(6),
                   query->optional_text(7)});
  }
  return out;
}

}  // namespace qnl::backend
