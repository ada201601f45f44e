// The user's stored writing: item batches with de-duplication, uploads, per-kind counts, and
// the read side the run pipeline curates from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/source_item.h"
#include "storage/sqlite.h"

namespace qnl::backend {

// The breakdown kind under which every uploaded document is counted.
inline constexpr std::string_view kUploadKind = "document";

// What one store call did. `id_ranges` are the inclusive ranges of new item ids, for the audit log.
struct StoreCounts {
  uint64_t accepted = 0;
  uint64_t duplicates = 0;
  std::vector<std::pair<int64_t, int64_t>> id_ranges;
};

// One uploaded file as recorded beside its items.
struct UploadRecord {
  std::string source_id;  // the call's identifier from the form
  std::string filename;
  std::string format;       // "text", "rtf", "pdf", "docx"
  std::string upload_kind;  // the form's coarse kind ("text" or "document")
};

// A stored item as the curation reads it.
struct StoredItem {
  int64_t id = 0;
  std::string kind;
  SourceItem item;
  std::optional<int64_t> time_ms;
  std::optional<int64_t> upload_id;
};

// One uploaded file that added items, for the run's ingest events.
struct UploadSummary {
  int64_t id = 0;
  std::string filename;
  int64_t item_count = 0;
  int64_t accepted = 0;
};

struct KindCount {
  std::string kind;
  int64_t item_count = 0;
};

// The SHA-256 identity of an item within a batch kind: two items are the same item when
// every field, metadata included, is equal.
std::string item_identity(std::string_view kind, const SourceItem& item);

// What the store derives from an item before taking the write lock.
struct DerivedRow {
  std::string identity;
  std::optional<std::string> metadata;  // JSON object text
  std::optional<int64_t> time_ms;
};

class ItemStore {
 public:
  explicit ItemStore(ConnectionPool& pool) : pool_(pool) {}

  // Stores the items of one batch in one transaction; repeats of stored items (and repeats
  // within the batch) count as duplicates and are not stored again.
  Result<StoreCounts> store_batch(std::string_view user, std::string_view kind,
                                  std::string_view batch_source_id,
                                  const std::vector<SourceItem>& items);

  // Records the upload and stores its items under kUploadKind, in one transaction.
  Result<StoreCounts> store_upload(std::string_view user, const UploadRecord& upload,
                                   const std::vector<SourceItem>& items);

  // Item counts per kind, largest first, kinds with no items left out.
  Result<std::vector<KindCount>> breakdown(std::string_view user);

  // The highest item id stored for the user; 0 when none.
  Result<int64_t> latest_item_id(std::string_view user);

  // Every item of the user with an id up to `watermark`, in id order.
  Result<std::vector<StoredItem>> items_up_to(std::string_view user, int64_t watermark);

  // Uploads of the user that added at least one item, oldest first.
  Result<std::vector<UploadSummary>> uploads(std::string_view user);

  // The number of stored items of the user.
  Result<int64_t> count_items(std::string_view user);

 private:
  Status insert_items(Database& db, std::string_view user, std::string_view kind,
                      std::string_view batch_source_id, std::optional<int64_t> upload_id,
                      const std::vector<SourceItem>& items, const std::vector<DerivedRow>& rows,
                      StoreCounts& counts);

  ConnectionPool& pool_;
};

}  // namespace qnl::backend
