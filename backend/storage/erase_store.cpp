/*
 * Deletes a user's rows by source kind, by run or entirely, and keeps a journal of deletions that
 * have begun. The erase methods pass their work to erase_transaction, which sets up secure
 * deletion, runs the deletes as one transaction and then empties the write-ahead log. Inside it,
 * rows go before the rows they are found through: judgments before prompts, and what a run derived
 * before the run itself. For the journal to be of use, record_pending comes before an erase and
 * finish_pending after it; pending lists what is left to take up again.
 */
#include "storage/erase_store.h"

#include <chrono>
#include <thread>

#include "storage/item_store.h"

namespace qnl::backend {
namespace {

// Runs one statement with text parameters bound in order; returns the rows it changed.
Result<int64_t> run_counted(Database& db, std::string_view sql,
                            std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  // SQLite numbers parameters from 1, so the first value in the list is ?1. A parameter that the
  // statement uses several times is still passed once.
  int index = 1;
  for (auto param : params) stmt->bind(index++, param);
  if (auto ran = stmt->run(); !ran) return std::move(ran).error();
  return static_cast<int64_t>(db.changes());
}

// Whether table `name` exists: the eval and chat tables are made by their own stores.
Result<bool> has_table(Database& db, std::string_view name) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, name);
  return stmt->step();
}

// The eval tables belong to the model's storage and exist once it has been opened.
Result<bool> has_eval_tables(Database& db) { return has_table(db, "eval_judgments"); }

// Removes the chat messages of `user` matching `where` (run_counted's parameters), adding to
// `counts`.
Status erase_chat_rows(Database& db, std::string_view where,
                       std::initializer_list<std::string_view> params, ErasedCounts& counts) {
  auto chat = has_table(db, "chat_messages");
  if (!chat) return std::move(chat).error();
  // Without the table there is nothing to delete, which counts as success and leaves the tally as
  // it was.
  if (!*chat) return Ok{};
  // `where` becomes part of the SQL text, so it must be a fixed clause with numbered parameters;
  // values such as ids go through `params`.
  auto removed = run_counted(db, "DELETE FROM chat_messages WHERE " + std::string(where), params);
  if (!removed) return std::move(removed).error();
  counts.chat_messages += *removed;
  return Ok{};
}

// Removes one run and everything derived from it, adding to `counts`.
Status erase_run_rows(Database& db, std::string_view user, std::string_view run_id,
                      ErasedCounts& counts) {
  auto eval = has_eval_tables(db);
  if (!eval) return std::move(eval).error();
  if (*eval) {
    // Judgments go first because they are found through their prompts; once the prompts were
    // deleted, the subquery would match nothing and the judgments would stay.
    auto judgments = run_counted(db,
                                 "DELETE FROM eval_judgments WHERE user_id = ?1 AND prompt_id IN "
                                 "(SELECT id FROM eval_prompts WHERE user_id = ?1 AND job_id = ?2)",
                                 {user, run_id});
    if (!judgments) return std::move(judgments).error();
    counts.judgments += *judgments;
    auto prompts = run_counted(db, "DELETE FROM eval_prompts WHERE user_id = ?1 AND job_id = ?2",
                               {user, run_id});
    if (!prompts) return std::move(prompts).error();
    counts.eval_prompts += *prompts;
  }
  // What was said to and by the run's model goes with it.
  if (auto chat = erase_chat_rows(db, "user_id = ?1 AND job_id = ?2", {user, run_id}, counts);
      !chat) {
    return chat;
  }
  struct Step {
    const char* sql;
    int64_t* count;
  };
  int64_t runs = 0;
  // The run row goes last, after the rows that carry its id. These statements match on the run id
  // alone, so the caller must have taken that id from the user's own runs, as the erase methods
  // here do. Counts are added through the pointers, so erasing several runs sums them up.
  for (const Step& step :
       {Step{"DELETE FROM run_events WHERE run_id = ?1", &counts.events},
        Step{"DELETE FROM curated_examples WHERE run_id = ?1", &counts.curated_examples},
        Step{"DELETE FROM style_profiles WHERE run_id = ?1", &counts.style_profiles},
        Step{"DELETE FROM runs WHERE id = ?1", &runs}}) {
    auto removed = run_counted(db, step.sql, {run_id});
    if (!removed) return std::move(removed).error();
    *step.count += *removed;
  }
  counts.runs += runs;
  counts.run_ids.emplace_back(run_id);
  return Ok{};
}

// Deleted pages are overwritten (not only unlinked), and the WAL that still holds their
// earlier images is emptied: the deleted text leaves both files.
Status begin_secure(Database& db) { return db.exec("PRAGMA secure_delete = ON"); }

// Must run after the transaction has ended, since SQLite cannot checkpoint while the same
// connection holds a write transaction. The pauses add up to about one second (50 tries of 20 ms)
// before it gives up with an error.
Status truncate_wal(Database& db) {
  // Readers on other connections hold the log briefly; a few tries let them finish.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    // The first column of the answer is 0 when the checkpoint went through and 1 when another
    // connection blocked it.
    if (*row && stmt->integer(0) == 0) return Ok{};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error::internal("sqlite: the write-ahead log could not be emptied; readers kept it busy");
}

// Runs `body` as one transaction on a secure-deleting connection, then empties the log.
Status erase_transaction(ConnectionPool& pool, const std::function<Status(Database&)>& body) {
  auto db = pool.lease();
  // The setting belongs to the connection, so it is made on the same lease that runs the deletes,
  // and before them. `body` must work on the Database it is handed: a second lease would be
  // outside this transaction.
  if (auto secure = begin_secure(*db); !secure) return secure;
  if (auto done = db->transaction([&] { return body(*db); }); !done) return done;
  // By now the deletes are committed. An error from here means that the log was not emptied, not
  // that the rows are still there.
  return truncate_wal(*db);
}

Status count_items(Database& db, std::string_view where,
                   std::initializer_list<std::string_view> params, ErasedCounts& counts,
                   int64_t& min_id) {
  // Runs before the deletes, while the rows can still be measured. The cast to BLOB makes LENGTH
  // count bytes instead of characters: in a UTF-8 database a content of "é" with a NULL subject
  // adds 2 + 0 = 2. With no matching rows SUM and MIN are NULL, and COALESCE turns them into 0.
  auto stmt = db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(content AS BLOB)) + COALESCE(LENGTH(CAST(subject "
      "AS BLOB)), 0)), 0), "
      "COALESCE(MIN(id), 0) FROM items WHERE " +
      std::string(where));
  if (!stmt) return std::move(stmt).error();
  int index = 1;
  for (auto param : params) stmt->bind(index++, param);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // These are assigned, not added, so this has to be the first step that fills the item figures.
  counts.items = stmt->integer(0);
  counts.bytes = stmt->integer(1);
  min_id = stmt->integer(2);
  return Ok{};
}

}  // namespace

Result<ErasedCounts> EraseStore::erase_kind(std::string_view user, std::string_view kind) {
  ErasedCounts counts;
  auto done = erase_transaction(pool_, [&](Database& db) -> Status {
    int64_t min_id = 0;
    if (auto counted = count_items(db, "user_id = ?1 AND kind = ?2", {user, kind}, counts, min_id);
        !counted) {
      return counted;
    }
    // With no items min_id is 0, and the watermark test below would then pick runs that have
    // nothing to do with this kind. Leaving here keeps them.
    if (counts.items == 0) return Ok{};
    // Every run whose watermark reaches the first removed item may have read it, a run still
    // marked running included: leaving one would keep what it derived from them.
    std::vector<std::string> affected;
    {
      // If the removed items have ids 12, 15 and 20, min_id is 12: a run with watermark 11 stays,
      // while runs with watermark 12 or 30 go.
      auto stmt = db.prepare("SELECT id FROM runs WHERE user_id = ?1 AND item_watermark >= ?2");
      if (!stmt) return std::move(stmt).error();
      stmt->bind(1, user).bind(2, min_id);
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        affected.push_back(stmt->text(0));
      }
    }
    // The ids were collected first and the query closed with its block, so no rows leave the runs
    // table while it is still being read.
    for (const auto& run_id : affected) {
      if (auto erased = erase_run_rows(db, user, run_id, counts); !erased) return erased;
    }
    if (auto items =
            run_counted(db, "DELETE FROM items WHERE user_id = ?1 AND kind = ?2", {user, kind});
        !items) {
      return std::move(items).error();
    }
    if (auto tally = run_counted(db, "DELETE FROM item_counts WHERE user_id = ?1 AND kind = ?2",
                                 {user, kind});
        !tally) {
      return std::move(tally).error();
    }
    // Has to follow the delete from items, because an upload stays as long as some remaining item
    // refers to it. The IS NOT NULL test matters: a single NULL in the list would keep NOT IN from
    // ever being true, and no upload would be removed.
    if (kind == kUploadKind) {
      auto uploads =
          run_counted(db,
                      "DELETE FROM uploads WHERE user_id = ?1 AND id NOT IN "
                      "(SELECT upload_id FROM items WHERE user_id = ?1 AND upload_id IS NOT NULL)",
                      {user});
      if (!uploads) return std::move(uploads).error();
      counts.uploads = *uploads;
    }
    return Ok{};
  });
  if (!done) return std::move(done).error();
  return counts;
}

Result<std::optional<RunEraseRefusal>> EraseStore::erase_run(std::string_view user,
                                                             std::string_view run_id,
                                                             ErasedCounts& counts) {
  // Set from inside the transaction but kept apart from its status: a refusal ends the transaction
  // without an error, and an empty value at the end means the run was erased.
  std::optional<RunEraseRefusal> refusal;
  auto done = erase_transaction(pool_, [&](Database& db) -> Status {
    // Matching on the user as well makes another user's run answer not_found, the same as an id
    // that does not exist.
    auto stmt = db.prepare("SELECT state FROM runs WHERE user_id = ?1 AND id = ?2");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, user).bind(2, run_id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) {
      refusal = RunEraseRefusal::not_found;
      return Ok{};
    }
    if (stmt->text(0) == "running") {
      refusal = RunEraseRefusal::running;
      return Ok{};
    }
    return erase_run_rows(db, user, run_id, counts);
  });
  if (!done) return std::move(done).error();
  return refusal;
}

Result<ErasedCounts> EraseStore::erase_user(std::string_view user) {
  ErasedCounts counts;
  auto done = erase_transaction(pool_, [&](Database& db) -> Status {
    int64_t min_id = 0;
    if (auto counted = count_items(db, "user_id = ?1", {user}, counts, min_id); !counted)
      return counted;
    std::vector<std::string> runs;
    {
      auto stmt = db.prepare("SELECT id FROM runs WHERE user_id = ?1");
      if (!stmt) return std::move(stmt).error();
      stmt->bind(1, user);
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        runs.push_back(stmt->text(0));
      }
    }
    // This pass fills run_ids and the per-run counts. It is also the only place here that removes
    // run_events, which are found by run id; the deletes by user further down do not touch them.
    for (const auto& run_id : runs) {
      if (auto erased = erase_run_rows(db, user, run_id, counts); !erased) return erased;
    }
    auto eval = has_eval_tables(db);
    if (!eval) return std::move(eval).error();
    if (*eval) {
      // Prompts and verdicts not tied to a stored run.
      auto judgments = run_counted(db, "DELETE FROM eval_judgments WHERE user_id = ?1", {user});
      if (!judgments) return std::move(judgments).error();
      counts.judgments += *judgments;
      auto prompts = run_counted(db, "DELETE FROM eval_prompts WHERE user_id = ?1", {user});
      if (!prompts) return std::move(prompts).error();
      counts.eval_prompts += *prompts;
    }
    if (auto chat = erase_chat_rows(db, "user_id = ?1", {user}, counts); !chat) return chat;
    // The row numbers of these deletes are not added to `counts`: items were measured at the
    // start, and the example and profile figures come from the pass over the runs.
    for (const char* sql :
         {"DELETE FROM curated_examples WHERE user_id = ?1",
          "DELETE FROM style_profiles WHERE user_id = ?1", "DELETE FROM items WHERE user_id = ?1",
          "DELETE FROM item_counts WHERE user_id = ?1"}) {
      if (auto removed = run_counted(db, sql, {user}); !removed) return std::move(removed).error();
    }
    auto uploads = run_counted(db, "DELETE FROM uploads WHERE user_id = ?1", {user});
    if (!uploads) return std::move(uploads).error();
    counts.uploads = *uploads;
    // pending_deletions is not among the tables cleared, so the record of this very deletion lasts
    // until finish_pending removes it.
    return Ok{};
  });
  if (!done) return std::move(done).error();
  return counts;
}

Result<int64_t> EraseStore::remaining_items(std::string_view user) {
  auto db = pool_.lease();
  auto stmt = db->prepare("SELECT COUNT(*) FROM items WHERE user_id = ?1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, user);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return stmt->integer(0);
}

Result<bool> EraseStore::run_exists(std::string_view run_id) {
  auto db = pool_.lease();
  auto stmt = db->prepare("SELECT 1 FROM runs WHERE id = ?1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, run_id);
  return stmt->step();
}

namespace {

// These words are stored in the scope column and read back by scope_of. Changing one would make
// pending pass over records already written with the old word.
constexpr std::string_view scope_name(DeletionScope scope) {
  switch (scope) {
    case DeletionScope::source: return "source";
    case DeletionScope::run: return "run";
    case DeletionScope::user: return "user";
  }
  return "user";
}

std::optional<DeletionScope> scope_of(std::string_view name) {
  // A new scope has to be added to this list as well as to scope_name, or its records would be
  // written but never listed by pending.
  for (DeletionScope scope : {DeletionScope::source, DeletionScope::run, DeletionScope::user}) {
    if (scope_name(scope) == name) return scope;
  }
  return std::nullopt;
}

}  // namespace

Result<int64_t> EraseStore::record_pending(std::string_view user, DeletionScope scope,
                                           std::string_view target) {
  auto db = pool_.lease();
  int64_t id = 0;
  // A transaction of its own: committed (and so durable) before the deletion begins.
  auto done = db->transaction([&]() -> Status {
    auto stmt = db->prepare(
        "INSERT INTO pending_deletions(user_id, scope, target, created_at) "
        "VALUES(?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))");
    if (!stmt) return std::move(stmt).error();
    if (auto ran = stmt->bind(1, user).bind(2, scope_name(scope)).bind(3, target).run(); !ran)
      return ran;
    // Read on the connection that did the insert and before anything else is inserted there, so it
    // is the id of this record.
    id = db->last_insert_id();
    return Ok{};
  });
  if (!done) return std::move(done).error();
  return id;
}

Status EraseStore::finish_pending(int64_t id) {
  auto db = pool_.lease();
  auto stmt = db->prepare("DELETE FROM pending_deletions WHERE id = ?1");
  if (!stmt) return std::move(stmt).error();
  // Deleting an id that has no record is not an error in SQLite, so finishing the same deletion
  // twice does no harm.
  return stmt->bind(1, id).run();
}

Result<std::vector<PendingDeletion>> EraseStore::pending() {
  auto db = pool_.lease();
  auto stmt = db->prepare("SELECT id, user_id, scope, target FROM pending_deletions ORDER BY id");
  if (!stmt) return std::move(stmt).error();
  std::vector<PendingDeletion> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const auto scope = scope_of(stmt->text(2));
    // A scope this build does not know is left for the build that wrote it.
    if (!scope) continue;
    found.push_back({stmt->integer(0), stmt->text(1), *scope, stmt->text(3)});
  }
  return found;
}

Result<int64_t> EraseStore::erase_orphan_prompts() {
  int64_t prompts = 0;
  auto done = erase_transaction(pool_, [&](Database& db) -> Status {
    auto eval = has_eval_tables(db);
    if (!eval) return std::move(eval).error();
    if (!*eval) return Ok{};
    // Their ids stay given out.
    if (auto kept = db.exec(
            "UPDATE eval_prompt_ids SET last_id = MAX(last_id, (SELECT COALESCE(MAX(id), 0) FROM "
            "eval_prompts))");
        !kept) {
      return kept;
    }
    if (auto judgments = run_counted(db,
                                     "DELETE FROM eval_judgments WHERE prompt_id IN (SELECT id "
                                     "FROM eval_prompts WHERE job_id NOT IN (SELECT id FROM runs))",
                                     {});
        !judgments) {
      return std::move(judgments).error();
    }
    // Covers the prompts of all users, since there is no user filter. Only prompts are counted in
    // the result; the judgments removed above are not.
    auto removed =
        run_counted(db, "DELETE FROM eval_prompts WHERE job_id NOT IN (SELECT id FROM runs)", {});
    if (!removed) return std::move(removed).error();
    prompts = *removed;
    return Ok{};
  });
  if (!done) return std::move(done).error();
  return prompts;
}

}  // namespace qnl::backend
