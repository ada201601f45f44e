#include "ingest/imessage/imessage_ingest.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/source_item.h"
#include "ingest/imessage/chat_db_snapshot.h"
#include "ingest/imessage/imessage_source.h"
#include "ingest/imessage/message_rows.h"

namespace qnl {
namespace {

// The body is usually somewhat smaller than the database. Reserving that much up front
// avoids copying a large body while it grows; pages that stay unused are never touched.
constexpr uint64_t kMaxReserve = uint64_t{256} << 20;
constexpr uint64_t kReservePerLimitedItem = 512;

size_t body_reserve(const std::filesystem::path& db_file, std::optional<uint64_t> limit) {
  std::error_code ec;
  uint64_t bytes = std::filesystem::file_size(db_file, ec);
  if (ec) bytes = 0;
  if (limit)
    bytes = std::min(bytes, *limit > kMaxReserve ? kMaxReserve : *limit * kReservePerLimitedItem);
  return static_cast<size_t>(std::min(bytes, kMaxReserve)) + 64;
}

// The body is written once from start to end. Where memory is handed out a small page at a
// time on first touch, each fault is a kernel round trip; huge pages cut them by 512.
void prefer_huge_pages(std::string& body) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(body.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + body.capacity()) & ~(kHugePage - 1);
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)body;
#endif
}

}  // namespace

Result<ItemBatchBody> read_imessage_batch(const std::string& db_path, std::optional<uint64_t> limit,
                                          const Environment& env) {
  Result<ChatDbSnapshot> snapshot = open_chat_db_snapshot(db_path, env);
  if (!snapshot) return std::move(snapshot).error();

  ItemBatchBody batch;
  batch.body.reserve(body_reserve(snapshot->directory() / "chat.db", limit));
  prefer_huge_pages(batch.body);
  batch.body += "{\"items\":[";
  Status read = for_each_message_item(snapshot->db(), limit, [&batch](const SourceItem& item) {
    if (batch.items++ != 0) batch.body.push_back(',');
    append_item_json(batch.body, item);
  });
  if (!read) return std::move(read).error();
  batch.body += "],\"kind\":";
  append_json_string(batch.body, kImessageBatchName);
  batch.body += ",\"source_id\":";
  append_json_string(batch.body, kImessageBatchName);
  batch.body.push_back('}');
  return batch;
}

Result<ItemBatchBody> read_chat_db_batch(std::optional<uint64_t> limit, const Environment& env) {
  Result<std::string> db_path = chat_db_path(env);
  if (!db_path) return std::move(db_path).error();
  return read_imessage_batch(*db_path, limit, env);
}

}  // namespace qnl
