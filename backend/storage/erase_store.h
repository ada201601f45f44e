// Removing a user's stored data: one source kind, one run, or everything of the user, each
// in one transaction on a connection that overwrites what it deletes, followed by a WAL
// checkpoint that truncates the log, so the removed text is gone from the files too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace qnl::backend {

// What one erase removed. `bytes` counts the item text (content and subject).
struct ErasedCounts {
  int64_t items = 0;
  int64_t bytes = 0;
  int64_t uploads = 0;
  int64_t runs = 0;
  int64_t events = 0;
  int64_t curated_examples = 0;
  int64_t style_profiles = 0;
  int64_t eval_prompts = 0;
  int64_t judgments = 0;
  int64_t chat_messages = 0;
  std::vector<std::string> run_ids;  // the runs removed
};

// Why a run could not be erased.
enum class RunEraseRefusal { not_found, running };

// What a deletion removes: a source kind, a run (`target` the kind or the run id), or the
// whole user (`target` empty).
enum class DeletionScope { source, run, user };

// A deletion recorded before it began and not yet marked done.
struct PendingDeletion {
  int64_t id = 0;
  std::string user;
  DeletionScope scope = DeletionScope::source;
  std::string target;
};

class EraseStore {
 public:
  explicit EraseStore(ConnectionPool& pool) : pool_(pool) {}

  // Removes every item of `kind` (its count and, for documents, the upload records) and every
  // run that could have read one of them (whatever its state: the caller has stopped them), with
  // what those runs derived (events, curated examples, style profiles, eval prompts shown and their
  // judgments). `items` is 0 when the user had none of that kind (nothing else is then removed).
  Result<ErasedCounts> erase_kind(std::string_view user, std::string_view kind);

  // Removes one finished run of the user with its events, curated examples, style profile,
  // eval prompts and their judgments and chat messages, adding to `counts`; answers a refusal when
  // there is no such run or it is running (nothing is then removed).
  Result<std::optional<RunEraseRefusal>> erase_run(std::string_view user, std::string_view run_id,
                                                   ErasedCounts& counts);

  // Removes every row of the user in every table.
  Result<ErasedCounts> erase_user(std::string_view user);

  // The number of items still stored for the user.
  Result<int64_t> remaining_items(std::string_view user);

  // Whether run `run_id` is still stored.
  Result<bool> run_exists(std::string_view run_id);

  // Records a deletion durably before any of it happens; returns its id for finish_pending.
  Result<int64_t> record_pending(std::string_view user, DeletionScope scope,
                                 std::string_view target);

  // Marks a recorded deletion done.
  Status finish_pending(int64_t id);

  // Deletions recorded and never marked done (the process died during them), oldest first.
  Result<std::vector<PendingDeletion>> pending();

  // Removes eval prompts (and their verdicts) whose run is no longer stored: what a deletion
  // raced by an older build left. Returns how many prompts went.
  Result<int64_t> erase_orphan_prompts();

 private:
  ConnectionPool& pool_;
};

}  // namespace qnl::backend
