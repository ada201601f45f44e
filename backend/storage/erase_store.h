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
  std::vector<std::string> run_ids;  // the runs removed
};

// Why a run could not be erased.
enum class RunEraseRefusal { not_found, running };

class EraseStore {
 public:
  explicit EraseStore(ConnectionPool& pool) : pool_(pool) {}

  // Removes every item of `kind` (its count and, for documents, the upload records) and every
  // finished run that could have read one of them, with what those runs derived (events,
  // curated examples, style profiles, eval prompts shown and their judgments). `items` is 0
  // when the user had none of that kind (nothing else is then removed).
  Result<ErasedCounts> erase_kind(std::string_view user, std::string_view kind);

  // Removes one finished run of the user with its events, curated examples, style profile,
  // eval prompts and their judgments, adding to `counts`; answers a refusal when there is no
  // such run or it is running (nothing is then removed).
  Result<std::optional<RunEraseRefusal>> erase_run(std::string_view user, std::string_view run_id,
                                                   ErasedCounts& counts);

  // Removes every row of the user in every table.
  Result<ErasedCounts> erase_user(std::string_view user);

  // The number of items still stored for the user.
  Result<int64_t> remaining_items(std::string_view user);

 private:
  ConnectionPool& pool_;
};

}  // namespace qnl::backend
