/*
 * Runs a fixed query over a Messages database, turns its rows into SourceItem values and
 * separately counts the messages that have text. A prepared statement is owned by a smart pointer,
 * its columns are located once by alias, and then each step gives a row that a short-lived
 * RowReader checks and map_row copies into one shared item. A bad row or a database failure ends
 * the run, while a row without content is passed over. Views taken from a row point into SQLite's
 * memory, so they must be copied before the next step.
 */
#include "ingest/imessage/message_rows.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "ingest/imessage/apple_date.h"
#include "ingest/imessage/attributed_body.h"

namespace qnl {

// The LEFT JOINs keep messages without a handle or chat and leave those columns NULL. A message
// joined to two chats gives two rows with the same msg_id, hence two items with the same
// source_id. The WHERE clause also admits rows whose only content is a blob, so a row may still
// map to empty content.
const std::string_view kMessageQuery = R"(
    SELECT
        m.ROWID            AS msg_id,
        m.text             AS text,
        m.attributedBody   AS attributed_body,
        m.is_from_me       AS is_from_me,
        m.date             AS date_ns,
        h.id               AS handle_id,
        c.chat_identifier  AS chat_id,
        c.display_name     AS chat_name
    FROM message m
    LEFT JOIN handle h ON m.handle_id = h.ROWID
    LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
    LEFT JOIN chat c ON c.ROWID = cmj.chat_id
    WHERE (m.text IS NOT NULL AND length(m.text) > 0)
       OR m.attributedBody IS NOT NULL
    ORDER BY m.date ASC
)";

// Messages that carry only an attributedBody are not counted, and no join multiplies rows, so this
// number can differ from the number of items emitted.
const std::string_view kCountTextMessagesQuery =
    "SELECT COUNT(*) FROM message WHERE text IS NOT NULL AND length(text) > 0";

namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Ownership is taken before the result code is looked at, so that each return below finalizes
  // the statement.
  Statement statement(raw);
  if (rc != SQLITE_OK) return Error::read_error(sqlite3_errmsg(db));
  // SQLite reports SQLITE_OK with a null statement when the text holds no SQL, such as blanks or a
  // comment.
  if (!statement) return Error::read_error("empty statement");
  return statement;
}

// Result columns, found by alias so that the mapping does not depend on their order.
enum Column {
  // These values index both kAliases and the index array, so a new column needs its alias at the
  // same position and must come before kColumnCount.
  kMsgId,
  kText,
  kAttributedBody,
  kIsFromMe,
  kDateNs,
  kHandleId,
  kChatId,
  kChatName,
  kColumnCount
};
constexpr std::array<std::string_view, kColumnCount> kAliases = {
    "msg_id",  "text",      "attributed_body", "is_from_me",
    "date_ns", "handle_id", "chat_id",         "chat_name"};

// is_valid_utf8 with a shortcut over ASCII, which most message text is: eight bytes at a
// time until the first byte with the high bit set.
bool is_valid_text(std::string_view text) {
  // With 20 ASCII bytes, the words at 0 and 8 are skipped and the full check sees only the last 4.
  // A high bit in any word stops the loop at that word's start, so the whole word is checked
  // again.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  // A multi-byte sequence cannot begin inside the ASCII words skipped above.
  return is_valid_utf8(text.substr(i));
}

// Sets an optional text, reusing its buffer when it already holds one.
void assign(std::optional<std::string>& target, std::string_view value) {
  if (target) {
    target->assign(value);
  } else {
    target.emplace(value);
  }
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// Reads the typed columns of the current row; the first problem becomes the row's error.
class RowReader {
 public:
  // The index array is held by reference and must outlive the reader. The row number serves only
  // to prefix error texts.
  RowReader(sqlite3_stmt* statement, const std::array<int, kColumnCount>& index, uint64_t row)
      : statement_(statement), index_(index), row_(row) {}

  const std::optional<std::string>& error() const { return error_; }

  // The storage type is tested first because sqlite3_column_int64 would silently convert, turning
  // the text "abc" into 0. An empty result means either a permitted NULL or a recorded error, so
  // callers must consult error().
  std::optional<int64_t> integer(Column column, bool nullable) {
    const int type = type_of(column);
    if (type == SQLITE_INTEGER) return sqlite3_column_int64(statement_, index_[column]);
    if (type != SQLITE_NULL || !nullable) fail(column, type, "an integer");
    return std::nullopt;
  }

  std::optional<std::string_view> text(Column column) {
    const int type = type_of(column);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) {
      fail(column, type, "text");
      return std::nullopt;
    }
    // The text is fetched before its byte count, since fetching may convert the value to UTF-8 and
    // the count must describe the converted form. The view lasts until the statement is stepped or
    // finalized.
    const auto* bytes = sqlite3_column_text(statement_, index_[column]);
    const std::string_view value(
        reinterpret_cast<const char*>(bytes),
        static_cast<size_t>(sqlite3_column_bytes(statement_, index_[column])));
    if (!is_valid_text(value)) {
      set_error("column " + std::string(kAliases[column]) + " is not valid UTF-8");
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::span<const uint8_t>> blob(Column column) {
    const int type = type_of(column);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB) {
      fail(column, type, "a blob");
      return std::nullopt;
    }
    const void* bytes = sqlite3_column_blob(statement_, index_[column]);
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement_, index_[column]));
    // SQLite gives a null pointer for a zero-length blob; returning an empty span keeps it
    // distinct from NULL.
    if (bytes == nullptr) return std::span<const uint8_t>();  // an empty blob
    return std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size);
  }

  void set_error(std::string text) {
    // Later problems in the same row are dropped, so the message names the first one in reading
    // order.
    if (!error_) error_ = "row " + std::to_string(row_) + ": " + std::move(text);
  }

 private:
  int type_of(Column column) const { return sqlite3_column_type(statement_, index_[column]); }

  void fail(Column column, int type, std::string_view expected) {
    set_error("column " + std::string(kAliases[column]) + " holds " + std::string(type_name(type)) +
              " where " + std::string(expected) + " is expected");
  }

  sqlite3_stmt* statement_;
  const std::array<int, kColumnCount>& index_;
  uint64_t row_;
  std::optional<std::string> error_;
};

Result<std::array<int, kColumnCount>> column_indexes(sqlite3_stmt* statement) {
  std::array<int, kColumnCount> index{};
  // -1 marks an alias not yet found. The first column with a matching name wins, and a missing
  // alias fails here, before a row is stepped.
  index.fill(-1);
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    if (name == nullptr) continue;
    for (size_t c = 0; c < kColumnCount; ++c) {
      if (kAliases[c] == name && index[c] < 0) index[c] = i;
    }
  }
  for (size_t c = 0; c < kColumnCount; ++c) {
    if (index[c] < 0) return Error::read_error("no column " + std::string(kAliases[c]));
  }
  return index;
}

// Fills `item` from the current row, reusing its buffers; false (with no error set) when the
// content is empty.
bool map_row(RowReader& row, SourceItem& item) {
  // Every column is read before the error is tested once, at the end. Past that test msg_id and
  // is_from_me surely hold values, which the dereferences further down rely on.
  const std::optional<int64_t> msg_id = row.integer(kMsgId, false);
  const std::optional<std::string_view> text = row.text(kText);
  const std::optional<std::span<const uint8_t>> body = row.blob(kAttributedBody);
  const std::optional<int64_t> is_from_me = row.integer(kIsFromMe, false);
  const std::optional<int64_t> date = row.integer(kDateNs, true);
  const std::optional<std::string_view> handle_id = row.text(kHandleId);
  const std::optional<std::string_view> chat_id = row.text(kChatId);
  const std::optional<std::string_view> chat_name = row.text(kChatName);
  if (is_from_me && (*is_from_me < std::numeric_limits<int32_t>::min() ||
                     *is_from_me > std::numeric_limits<int32_t>::max())) {
    row.set_error("column is_from_me holds " + std::to_string(*is_from_me) +
                  ", outside the 32-bit range");
  }
  if (row.error()) return false;

  // Plain text wins; the blob is decoded only when the text is NULL or empty.
  if (text && !text->empty()) {
    item.content.assign(*text);
  } else if (body) {
    item.content = decode_attributed_body(*body);
  } else {
    item.content.clear();
  }
  // The other fields still hold the previous row's values at this point, so the caller must not
  // emit the item.
  if (item.content.empty()) return false;

  item.source_type.assign("imessage");
  item.source_id.assign("imessage:");
  // The longest int64, "-9223372036854775808", has 20 characters, so 24 always suffice. An id of
  // 42 gives "imessage:42".
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *msg_id);
  item.source_id.append(digits.data(), written.ptr);
  // A NULL date is treated like a stored 0.
  item.timestamp = apple_date_to_rfc3339(date.value_or(0));
  // The thread falls back from chat to handle to "unknown". Only NULL triggers the fallback; an
  // empty chat identifier is used as it is.
  assign(item.thread_id, chat_id ? *chat_id : handle_id ? *handle_id : std::string_view("unknown"));
  if (handle_id) {
    assign(item.author_identifier, *handle_id);
  } else {
    // The item is reused, so without this reset the author of an earlier row would stick to a row
    // that has no handle. The subject and metadata below are cleared for the same reason.
    item.author_identifier.reset();
  }
  item.is_user = *is_from_me != 0;
  item.subject.reset();
  item.metadata.clear();
  if (chat_name && !chat_name->empty()) item.metadata.emplace("chat_name", *chat_name);
  return true;
}

}  // namespace

std::string message_query(std::optional<uint64_t> limit) {
  std::string sql(kMessageQuery);
  // The limit counts joined rows, not items, so skipped rows can make the output shorter than the
  // limit. A limit of 0 yields no rows.
  if (limit) {
    constexpr auto kMaxLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    sql += "\nLIMIT ";
    sql += std::to_string(std::min(*limit, kMaxLimit));
  }
  return sql;
}

Status for_each_message_item(sqlite3* db, std::optional<uint64_t> limit,
                             const std::function<void(const SourceItem&)>& emit) {
  // The query string is a temporary; sqlite3_prepare_v2 keeps its own copy, so the statement may
  // outlive it.
  Result<Statement> statement = prepare(db, message_query(limit));
  if (!statement) return std::move(statement).error();
  Result<std::array<int, kColumnCount>> index = column_indexes(statement->get());
  if (!index) return std::move(index).error();

  SourceItem item;
  // Counts from 1 and includes rows skipped for lack of content, so the number in an error is a
  // position in the result, not a message id.
  for (uint64_t row_number = 1;; ++row_number) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE) return Ok{};
    if (rc != SQLITE_ROW) return Error::read_error(sqlite3_errmsg(db));
    RowReader row(statement->get(), *index, row_number);
    const bool has_content = map_row(row, item);
    // This comes before has_content is used because map_row returns false both for a failed row
    // and for an empty one. Items emitted earlier have already reached the caller.
    if (row.error()) return Error::read_error(*row.error());
    if (has_content) emit(item);
  }
}

Result<std::vector<SourceItem>> read_message_items(sqlite3* db, std::optional<uint64_t> limit) {
  std::vector<SourceItem> items;
  Status read =
      for_each_message_item(db, limit, [&items](const SourceItem& item) { items.push_back(item); });
  if (!read) return std::move(read).error();
  return items;
}

Result<int64_t> count_text_messages(sqlite3* db) {
  Result<Statement> statement = prepare(db, kCountTextMessagesQuery);
  if (!statement) return std::move(statement).error();
  const int rc = sqlite3_step(statement->get());
  // COUNT(*) without grouping gives exactly one row, so anything else, SQLITE_DONE included,
  // counts as a failure.
  if (rc != SQLITE_ROW) return Error::read_error(sqlite3_errmsg(db));
  if (sqlite3_column_type(statement->get(), 0) != SQLITE_INTEGER) {
    return Error::read_error("the count is not an integer");
  }
  return static_cast<int64_t>(sqlite3_column_int64(statement->get(), 0));
}

}  // namespace qnl
