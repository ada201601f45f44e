/*
 * Stores runs and their event history in SQLite and turns rows back into records. A run begins in
 * create as running, gathers numbered events through append_event and ends in finish, which writes
 * the final state together with a last event. Queries for runs share one column list and one row
 * reader. The store keeps no state beyond the pool: each method leases a connection for its own
 * duration, and writes go through a transaction on it.
 */
#include "storage/run_store.h"

#include <nlohmann/json.hpp>

#include "storage/time_text.h"

namespace qnl::backend {
namespace {

// read_run reads these columns by position, so both must change together. The trailing space lets
// callers append a WHERE clause.
constexpr std::string_view kRunColumns =
    "SELECT id, user_id, state, skip_eval, skip_deploy, item_watermark, created_at, finished_at, "
    "failure "
    "FROM runs ";

// Inverse of run_state_name. Text matching none of the three end states reads as running, so a new
// state needs a line here too.
RunState parse_state(const std::string& text) {
  if (text == "completed") return RunState::completed;
  if (text == "failed") return RunState::failed;
  if (text == "stopped") return RunState::stopped;
  return RunState::running;
}

RunRecord read_run(const Statement& row) {
  RunRecord run;
  run.id = row.text(0);
  run.user_id = row.text(1);
  run.state = parse_state(row.text(2));
  run.options.skip_eval = row.integer(3) != 0;
  run.options.skip_deploy = row.integer(4) != 0;
  run.item_watermark = row.integer(5);
  run.created_at = row.text(6);
  run.finished_at = row.optional_text(7);
  run.failure = row.optional_text(8);
  return run;
}

Result<std::vector<RunRecord>> read_runs(Statement& query) {
  std::vector<RunRecord> runs;
  for (;;) {
    auto row = query.step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    runs.push_back(read_run(query));
  }
  return runs;
}

// Takes the prepare result unchecked: callers bind only when it succeeded and leave a failed
// prepare to be returned from here. No matching row is a success holding nullopt.
Result<std::optional<RunRecord>> first_run(Result<Statement>& query) {
  if (!query) return std::move(query).error();
  auto runs = read_runs(*query);
  if (!runs) return std::move(runs).error();
  if (runs->empty()) return std::optional<RunRecord>();
  return std::optional<RunRecord>(std::move(runs->front()));
}

}  // namespace

std::string_view run_state_name(RunState state) {
  switch (state) {
    case RunState::running: return "running";
    case RunState::completed: return "completed";
    case RunState::failed: return "failed";
    case RunState::stopped: return "stopped";
  }
  return "running";
}

std::string event_json(std::string_view run_id, const StoredEvent& event) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["job_id"] = run_id;
  j["seq"] = event.seq;
  j["stage"] = event.stage;
  j["event"] = event.event;
  j["status"] = event.status;
  j["timestamp"] = event.timestamp;
  // Without exceptions, malformed text parses to a discarded value, which is not an object either.
  // So both "[1,2]" and broken JSON go out as {}, and data is an object in either case.
  auto data = nlohmann::ordered_json::parse(event.data, nullptr, /*allow_exceptions=*/false);
  j["data"] = data.is_object() ? data : nlohmann::ordered_json::object();
  return j.dump();
}

Result<RunRecord> RunStore::create(std::string_view user, std::string_view run_id,
                                   RunOptions options, int64_t item_watermark) {
  RunRecord run;
  run.id = run_id;
  run.user_id = user;
  run.options = options;
  run.item_watermark = item_watermark;
  run.created_at = now_rfc3339();
  auto db = pool_.lease();
  auto done = db->transaction([&]() -> Status {
    auto insert = db->prepare(
        "INSERT INTO runs(id, user_id, state, skip_eval, skip_deploy, item_watermark, created_at) "
        "VALUES(?, ?, 'running', ?, ?, ?, ?)");
    if (!insert) return std::move(insert).error();
    return insert->bind(1, run_id)
        .bind(2, user)
        .bind(3, int64_t{options.skip_eval})
        .bind(4, int64_t{options.skip_deploy})
        .bind(5, item_watermark)
        .bind(6, std::string_view(run.created_at))
        .run();
  });
  if (!done) return std::move(done).error();
  return run;
}

Result<std::optional<RunRecord>> RunStore::find(std::string_view user, std::string_view run_id) {
  // Declared before the query and so destroyed after it: the statement is finalized before the
  // connection goes back to the pool.
  auto db = pool_.lease();
  auto query = db->prepare(std::string(kRunColumns) + "WHERE id = ? AND user_id = ?");
  if (query) query->bind(1, run_id).bind(2, user);
  return first_run(query);
}

Result<std::optional<RunRecord>> RunStore::find_by_id(std::string_view run_id) {
  auto db = pool_.lease();
  auto query = db->prepare(std::string(kRunColumns) + "WHERE id = ?");
  if (query) query->bind(1, run_id);
  return first_run(query);
}

Result<std::optional<RunRecord>> RunStore::latest(std::string_view user) {
  auto db = pool_.lease();
  // Ordering by seq instead of created_at keeps equal timestamps or a clock set back from changing
  // which run is latest.
  auto query =
      db->prepare(std::string(kRunColumns) + "WHERE user_id = ? ORDER BY seq DESC LIMIT 1");
  if (query) query->bind(1, user);
  return first_run(query);
}

Result<std::vector<RunRecord>> RunStore::running() {
  auto db = pool_.lease();
  auto query = db->prepare(std::string(kRunColumns) + "WHERE state = 'running' ORDER BY seq");
  if (!query) return std::move(query).error();
  return read_runs(*query);
}

namespace {

// Must run inside a transaction: BEGIN IMMEDIATE takes the write lock before the MAX is read, so
// two writers can't pick the same number. Numbering is per run: with no events the next is 1, with
// a highest of 4 it is 5. The number also goes into `stored`, which the callers return.
Status insert_event(Database& db, std::string_view run_id, StoredEvent& stored) {
  auto next = db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM run_events WHERE run_id = ?");
  if (!next) return std::move(next).error();
  next->bind(1, run_id);
  if (auto row = next->step(); !row) return std::move(row).error();
  stored.seq = next->integer(0);
  auto insert = db.prepare(
      "INSERT INTO run_events(run_id, seq, stage, event, status, timestamp, data) VALUES(?, ?, ?, "
      "?, ?, ?, ?)");
  if (!insert) return std::move(insert).error();
  // The string_view casts pick the text overload; a plain std::string converts equally well to the
  // optional one and would be ambiguous.
  return insert->bind(1, run_id)
      .bind(2, stored.seq)
      .bind(3, std::string_view(stored.stage))
      .bind(4, std::string_view(stored.event))
      .bind(5, std::string_view(stored.status))
      .bind(6, std::string_view(stored.timestamp))
      .bind(7, std::string_view(stored.data))
      .run();
}

}  // namespace

Result<StoredEvent> RunStore::append_event(std::string_view run_id, std::string_view stage,
                                           std::string_view event, std::string_view status,
                                           std::string_view data_json) {
  // The 0 is a placeholder that insert_event replaces. The timestamp is taken before waiting for a
  // connection and the write lock, so seq, not time, gives the order.
  StoredEvent stored{0,
                     std::string(stage),
                     std::string(event),
                     std::string(status),
                     now_rfc3339(),
                     std::string(data_json)};
  auto db = pool_.lease();
  auto appended = db->transaction([&] { return insert_event(*db, run_id, stored); });
  if (!appended) return std::move(appended).error();
  return stored;
}

Result<std::vector<StoredEvent>> RunStore::events_after(std::string_view run_id, int64_t after,
                                                        int64_t limit) {
  auto db = pool_.lease();
  // The lower bound is exclusive, so a reader passes the last seq it has seen: after 3 with limit
  // 2 gives events 4 and 5 if they exist.
  auto query = db->prepare(
      "SELECT seq, stage, event, status, timestamp, data FROM run_events WHERE run_id = ? AND seq "
      "> ? "
      "ORDER BY seq LIMIT ?");
  if (!query) return std::move(query).error();
  query->bind(1, run_id).bind(2, after).bind(3, limit);
  std::vector<StoredEvent> events;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    events.push_back({query->integer(0), query->text(1), query->text(2), query->text(3),
                      query->text(4), query->text(5)});
  }
  return events;
}

Result<StoredEvent> RunStore::finish(std::string_view run_id, RunState state,
                                     const std::optional<std::string>& failure,
                                     std::string_view stage, std::string_view event,
                                     std::string_view data_json) {
  // The event's status is the run's final state by name, and its timestamp doubles as the run's
  // finished_at.
  StoredEvent stored{0,
                     std::string(stage),
                     std::string(event),
                     std::string(run_state_name(state)),
                     now_rfc3339(),
                     std::string(data_json)};
  auto db = pool_.lease();
  auto done = db->transaction([&]() -> Status {
    auto update =
        db->prepare("UPDATE runs SET state = ?, finished_at = ?, failure = ? WHERE id = ?");
    if (!update) return std::move(update).error();
    auto updated = update->bind(1, run_state_name(state))
                       .bind(2, std::string_view(stored.timestamp))
                       .bind(3, failure)
                       .bind(4, run_id)
                       .run();
    if (!updated) return updated;
    // An error from here rolls back the transaction, which also undoes the state change above.
    return insert_event(*db, run_id, stored);
  });
  if (!done) return std::move(done).error();
  return stored;
}

}  // namespace qnl::backend
