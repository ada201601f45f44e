/*
 * Stores a user's items without repeats and reads them back for later processing. Both store calls
 * first derive a hash, metadata text and parsed time for each item, then lease a connection and
 * pass everything to insert_items inside one transaction. The unique pair of user and hash in the
 * items table decides what is a duplicate, and only newly added rows raise the per-kind totals in
 * item_counts. breakdown and count_items read those totals instead of scanning items, so the two
 * tables must change together.
 */
#include "storage/item_store.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "storage/time_text.h"

namespace qnl::backend {
namespace {

// Feeds one field into the running hash as tag, presence byte, length and text. The value "ab"
// under tag 'k' becomes 'k', 1, the length 2 in eight bytes, then 'a' and 'b'.
void add_field(EVP_MD_CTX* ctx, char tag, const std::optional<std::string>& value) {
  // Tag, presence and length keep distinct items from hashing the same bytes.
  std::string header(1, tag);
  // An absent value is just the tag and a 0 byte, while an empty string is the tag, a 1 and eight
  // zero bytes, so the two hash differently.
  if (!value) {
    header.push_back('\0');
    EVP_DigestUpdate(ctx, header.data(), header.size());
    return;
  }
  header.push_back('\1');
  const uint64_t size = value->size();
  // The length is written lowest byte first whatever the machine's own order, because the hashes
  // are stored and must stay comparable. A length of 300 gives 0x2C, 0x01 and six zero bytes.
  for (int shift = 0; shift < 64; shift += 8)
    header.push_back(static_cast<char>((size >> shift) & 0xFF));
  EVP_DigestUpdate(ctx, header.data(), header.size());
  EVP_DigestUpdate(ctx, value->data(), value->size());
}

// No metadata gives nullopt, which is also how it enters the hash. Otherwise the JSON library's
// default object keeps its keys sorted, so equal pairs give equal text, as the identity needs.
std::optional<std::string> metadata_json(const SourceItem& item) {
  if (item.metadata.empty()) return std::nullopt;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : item.metadata) object[key] = value;
  return object.dump();
}

}  // namespace

// Hashes kind and item fields into 32 raw bytes. These are stored, so changing a tag, the field
// order or the encoding would make items already in the database look new and be stored again.
// Kind is part of the hash, so the same item under two kinds is kept twice; the batch source and
// upload id are not, so resending it in another batch is a duplicate.
std::string item_identity(std::string_view kind, const SourceItem& item) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  add_field(ctx.get(), 'k', std::string(kind));
  add_field(ctx.get(), 't', item.source_type);
  add_field(ctx.get(), 'i', item.source_id);
  add_field(ctx.get(), 'c', item.content);
  add_field(ctx.get(), 'w', item.timestamp);
  add_field(ctx.get(), 'h', item.thread_id);
  add_field(ctx.get(), 'a', item.author_identifier);
  // Three states stay distinct: unset, "0" and "1".
  add_field(ctx.get(), 'u',
            item.is_user ? std::optional<std::string>(*item.is_user ? "1" : "0") : std::nullopt);
  add_field(ctx.get(), 's', item.subject);
  add_field(ctx.get(), 'm', metadata_json(item));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  // The digest may contain zero bytes, so the string is built with an explicit size; insert_items
  // binds it as a blob.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

namespace {

// Hashing and JSON happen before the write lock is taken: writers wait for each other.
std::vector<DerivedRow> derive_rows(std::string_view kind, const std::vector<SourceItem>& items) {
  std::vector<DerivedRow> rows;
  rows.reserve(items.size());
  for (const SourceItem& item : items) {
    // One row is added per item in the same order, because insert_items pairs items[i] with
    // rows[i]. An item without a timestamp gets no time_ms.
    rows.push_back({item_identity(kind, item), metadata_json(item),
                    item.timestamp ? parse_rfc3339_ms(*item.timestamp) : std::nullopt});
  }
  return rows;
}

}  // namespace

// Must run inside the caller's transaction, so that the items and their total in item_counts are
// committed together. It needs rows to be as long as items, and it adds to counts instead of
// resetting it.
Status ItemStore::insert_items(Database& db, std::string_view user, std::string_view kind,
                               std::string_view batch_source_id, std::optional<int64_t> upload_id,
                               const std::vector<SourceItem>& items,
                               const std::vector<DerivedRow>& rows, StoreCounts& counts) {
  // OR IGNORE turns a clash on (user_id, identity) into a skipped row, not an error, which also
  // catches repeats inside the same batch because earlier rows are already in the table.
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO items(user_id, kind, batch_source_id, upload_id, source_type, "
      "source_id, "
      "content, timestamp, time_ms, thread_id, author_identifier, is_user, subject, metadata, "
      "identity, "
      "received_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return std::move(insert).error();
  const std::string received_at = now_rfc3339();
  for (size_t i = 0; i < items.size(); ++i) {
    const SourceItem& item = items[i];
    const DerivedRow& row = rows[i];
    const std::optional<int64_t> is_user =
        item.is_user ? std::optional<int64_t>(*item.is_user ? 1 : 0) : std::nullopt;
    insert->bind(1, user)
        .bind(2, kind)
        .bind(3, batch_source_id)
        .bind(4, upload_id)
        .bind(5, std::string_view(item.source_type))
        .bind(6, std::string_view(item.source_id))
        .bind(7, std::string_view(item.content))
        .bind(8, item.timestamp)
        .bind(9, row.time_ms)
        .bind(10, item.thread_id)
        .bind(11, item.author_identifier)
        .bind(12, is_user)
        .bind(13, item.subject)
        .bind(14, row.metadata)
        .bind_blob(15, row.identity)
        .bind(16, std::string_view(received_at));
    if (auto done = insert->run(); !done) return done;
    // Zero changes means the row was ignored. This is tested before last_insert_id is read, since
    // a skipped insert leaves that value at an earlier row.
    if (db.changes() == 0) {
      ++counts.duplicates;
      continue;
    }
    ++counts.accepted;
    const int64_t id = db.last_insert_id();
    // Extends the last range when the ids are adjacent, otherwise opens a new one. With {11, 12}
    // last, id 13 gives {11, 13}, while id 20 would add {20, 20}.
    if (!counts.id_ranges.empty() && counts.id_ranges.back().second + 1 == id) {
      counts.id_ranges.back().second = id;
    } else {
      counts.id_ranges.emplace_back(id, id);
    }
  }
  // A batch of nothing but duplicates, or an empty one, leaves item_counts untouched.
  if (counts.accepted == 0) return Ok{};
  // Adds to the existing total or starts one: 40 stored and 3 accepted gives 43, and a kind not
  // seen before starts at 3.
  auto count = db.prepare(
      "INSERT INTO item_counts(user_id, kind, item_count) VALUES(?, ?, ?) "
      "ON CONFLICT(user_id, kind) DO UPDATE SET item_count = item_count + excluded.item_count");
  if (!count) return std::move(count).error();
  return count->bind(1, user).bind(2, kind).bind(3, static_cast<int64_t>(counts.accepted)).run();
}

Result<StoreCounts> ItemStore::store_batch(std::string_view user, std::string_view kind,
                                           std::string_view batch_source_id,
                                           const std::vector<SourceItem>& items) {
  // Derived before a connection is leased, so hashing holds up neither the pool nor other writers.
  const auto rows = derive_rows(kind, items);
  auto db = pool_.lease();
  StoreCounts counts;
  auto stored = db->transaction([&] {
    return insert_items(*db, user, kind, batch_source_id, std::nullopt, items, rows, counts);
  });
  if (!stored) return std::move(stored).error();
  return counts;
}

Result<StoreCounts> ItemStore::store_upload(std::string_view user, const UploadRecord& upload,
                                            const std::vector<SourceItem>& items) {
  const auto rows = derive_rows(kUploadKind, items);
  auto db = pool_.lease();
  StoreCounts counts;
  // The upload row goes in first because each item refers to its id. Its accepted count starts at
  // 0 and is filled in at the end, once insert_items has told new items from duplicates. For 10
  // items with 4 repeats, item_count is 10 and accepted becomes 6.
  auto stored = db->transaction([&]() -> Status {
    auto record = db->prepare(
        "INSERT INTO uploads(user_id, source_id, filename, format, upload_kind, item_count, "
        "accepted, "
        "received_at) VALUES(?, ?, ?, ?, ?, ?, 0, ?)");
    if (!record) return std::move(record).error();
    auto recorded = record->bind(1, user)
                        .bind(2, std::string_view(upload.source_id))
                        .bind(3, std::string_view(upload.filename))
                        .bind(4, std::string_view(upload.format))
                        .bind(5, std::string_view(upload.upload_kind))
                        .bind(6, static_cast<int64_t>(items.size()))
                        .bind(7, std::string_view(now_rfc3339()))
                        .run();
    if (!recorded) return recorded;
    const int64_t upload_id = db->last_insert_id();
    if (auto inserted =
            insert_items(*db, user, kUploadKind, upload.source_id, upload_id, items, rows, counts);
        !inserted) {
      // Returning the error from the lambda hands it to the transaction, so the upload record and
      // its items succeed or fail as one.
      return inserted;
    }
    auto accepted = db->prepare("UPDATE uploads SET accepted = ? WHERE id = ?");
    if (!accepted) return std::move(accepted).error();
    return accepted->bind(1, static_cast<int64_t>(counts.accepted)).bind(2, upload_id).run();
  });
  if (!stored) return std::move(stored).error();
  return counts;
}

Result<std::vector<KindCount>> ItemStore::breakdown(std::string_view user) {
  auto db = pool_.lease();
  // Ordering by kind after the count gives kinds with equal counts a stable order.
  auto query = db->prepare(
      "SELECT kind, item_count FROM item_counts WHERE user_id = ? AND item_count > 0 "
      "ORDER BY item_count DESC, kind");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  std::vector<KindCount> counts;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    counts.push_back({query->text(0), query->integer(1)});
  }
  return counts;
}

Result<int64_t> ItemStore::latest_item_id(std::string_view user) {
  auto db = pool_.lease();
  // The aggregate yields one row even for a user without items, and COALESCE turns its NULL into
  // 0, so the row needs no further check. Used as the watermark for items_up_to, the id keeps out
  // items added later under higher ids.
  auto query = db->prepare("SELECT COALESCE(MAX(id), 0) FROM items WHERE user_id = ?");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return query->integer(0);
}

// Sums the stored totals, so the answer matches the items table only while every insert and delete
// there also adjusts item_counts.
Result<int64_t> ItemStore::count_items(std::string_view user) {
  auto db = pool_.lease();
  auto query =
      db->prepare("SELECT COALESCE(SUM(item_count), 0) FROM item_counts WHERE user_id = ?");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return query->integer(0);
}

// Loads all matching items, content included, into memory at once. The column indexes below follow
// the SELECT list, so both have to change together.
Result<std::vector<StoredItem>> ItemStore::items_up_to(std::string_view user, int64_t watermark) {
  auto db = pool_.lease();
  auto query = db->prepare(
      "SELECT id, kind, source_type, source_id, content, timestamp, time_ms, thread_id, "
      "author_identifier, "
      "is_user, subject, metadata, upload_id FROM items WHERE user_id = ? AND id <= ? ORDER BY id");
  if (!query) return std::move(query).error();
  query->bind(1, user).bind(2, watermark);
  std::vector<StoredItem> items;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    StoredItem stored;
    stored.id = query->integer(0);
    stored.kind = query->text(1);
    stored.item.source_type = query->text(2);
    stored.item.source_id = query->text(3);
    stored.item.content = query->text(4);
    stored.item.timestamp = query->optional_text(5);
    stored.time_ms = query->optional_integer(6);
    stored.item.thread_id = query->optional_text(7);
    stored.item.author_identifier = query->optional_text(8);
    // A NULL leaves is_user unset, which keeps "unknown" apart from "not the user".
    if (auto flag = query->optional_integer(9)) stored.item.is_user = *flag != 0;
    stored.item.subject = query->optional_text(10);
    if (auto metadata = query->optional_text(11)) {
      // With exceptions off, unreadable text gives a discarded value that is not an object. The
      // item is then returned without metadata instead of failing the whole read, and values that
      // are not strings are skipped.
      auto parsed = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) {
          if (value.is_string()) stored.item.metadata[key] = value.get<std::string>();
        }
      }
    }
    stored.upload_id = query->optional_integer(12);
    items.push_back(std::move(stored));
  }
  return items;
}

Result<std::vector<UploadSummary>> ItemStore::uploads(std::string_view user) {
  auto db = pool_.lease();
  // An upload whose items were all duplicates has accepted at 0 and is left out here, though its
  // record stays in the table.
  auto query = db->prepare(
      "SELECT id, filename, item_count, accepted FROM uploads WHERE user_id = ? AND accepted > 0 "
      "ORDER BY id");
  if (!query) return std::move(query).error();
  query->bind(1, user);
  std::vector<UploadSummary> uploads;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    uploads.push_back({query->integer(0), query->text(1), query->integer(2), query->integer(3)});
  }
  return uploads;
}

}  // namespace qnl::backend
