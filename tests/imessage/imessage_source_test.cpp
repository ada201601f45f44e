#include "ingest/imessage/imessage_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/source_item.h"
#include "core/error_text.h"
#include "ingest/imessage/imessage_ingest.h"
#include "messages_fixture.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::archived_text;
using testing::Blob;
using testing::kNull;
using testing::MessageRow;
using testing::MessagesDb;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Text;

// A home folder with a Messages database and a private temporary directory, so that each
// test can also check that no snapshot is left behind.
class MessagesSource : public ::testing::Test {
 protected:
  fs::path db_path() const { return home_.path() / "Library/Messages/chat.db"; }
  bool tmp_is_empty() const { return fs::is_empty(tmp_.path()); }

  TempDir home_;
  TempDir tmp_;
  // HOME and TMPDIR are set from the two folders above, which therefore have to be declared first.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
};

// Builds the fields common to the expected items. The timestamp, thread, author and metadata keep
// their defaults, so a test sets only those it expects to be filled.
SourceItem item(std::string source_id, std::string content) {
  SourceItem i;
  i.source_type = "imessage";
  i.source_id = std::move(source_id);
  i.content = std::move(content);
  i.is_user = false;
  return i;
}

TEST_F(MessagesSource, ChatDbPathFollowsHome) {
  EXPECT_EQ(chat_db_path().value(), db_path().string());
  {
    // A slash at the end of HOME must not be doubled in the result.
    ScopedEnv slash("HOME", "/Users/someone/");
    EXPECT_EQ(chat_db_path().value(), "/Users/someone/Library/Messages/chat.db");
  }
  // An empty HOME is treated like a missing one.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("HOME", value);
    const auto path = chat_db_path();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), Error::not_found());
  }
}

TEST_F(MessagesSource, MapsRowsToItems) {
  const int64_t kNs = 700000000000000000;  // 2023-03-08T20:26:40Z
  {
    MessagesDb db(db_path());
    const int64_t phone = db.add_handle(Text{"+15550001"});
    const int64_t mail = db.add_handle(Text{"alice@example.com"});
    const int64_t family = db.add_chat(Text{"chat100"}, Text{"Family"});
    const int64_t direct = db.add_chat(Text{"+15550001"}, kNull);
    const int64_t blank = db.add_chat(Text{""}, Text{""});
    const int64_t work = db.add_chat(Text{"group4"}, Text{"Work"});
    auto add = [&](const MessageRow& row, std::initializer_list<int64_t> chats) {
      db.add_message(row);
      for (const int64_t chat : chats) db.join(chat, row.rowid);
    };
    add({1, Text{"Hello"}, kNull, int64_t{0}, kNs + 123000000, phone}, {family});
    add({2, kNull, Blob{archived_text("from the blob")}, int64_t{1}, int64_t{700000000}, mail}, {});
    add({3, Text{""}, Blob{archived_text("recovered")}, int64_t{0}, int64_t{1000000000000}, 0},
        {blank});
    add({4, kNull, Blob{archived_text("!!!")}, int64_t{0}, kNs + 4, phone}, {family});
    add({5, Text{" "}, kNull, int64_t{0}, kNs + 5, phone}, {direct});
    add({6, Text{"\xEF\xBF\xBC"}, Blob{archived_text("ignored")}, int64_t{0}, kNs + 6, phone},
        {direct});
    add({7, Text{"in two chats"}, kNull, int64_t{1}, kNs + 7, mail}, {family, work});
    add({8, Text{"no date"}, kNull, int64_t{0}, kNull, 0}, {});
    add({9, Text{"date zero"}, kNull, int64_t{0}, int64_t{0}, 0}, {});
    add({10, Text{"first nanosecond"}, kNull, int64_t{2}, int64_t{1000000000001}, 0}, {});
    add({11, Text{""}, kNull, int64_t{0}, kNs + 11, phone}, {family});
    add({12, kNull, Blob{""}, int64_t{0}, kNs + 12, phone}, {family});
    add({13, Text{" spaces kept \n"}, kNull, int64_t{-1}, int64_t{-1}, phone}, {direct});
  }

  auto with = [](SourceItem i, auto&& change) {
    change(i);
    return i;
  };
  struct Expected {
    const char* name;
    SourceItem item;
  } expected[] = {
      {"text, handle and named chat", with(item("imessage:1", "Hello"),
                                           [](SourceItem& i) {
                                             i.timestamp = "2023-03-08T20:26:40.123+00:00";
                                             i.thread_id = "chat100";
                                             i.author_identifier = "+15550001";
                                             i.metadata = {{"chat_name", "Family"}};
                                           })},
      {"NULL text, blob, no chat: thread is the handle", with(item("imessage:2", "from the blob"),
                                                              [](SourceItem& i) {
                                                                i.timestamp =
                                                                    "2023-03-08T20:26:40+00:00";
                                                                i.thread_id = "alice@example.com";
                                                                i.author_identifier =
                                                                    "alice@example.com";
                                                                i.is_user = true;
                                                              })},
      {"empty text, blob, empty chat id and name", with(item("imessage:3", "recovered"),
                                                        [](SourceItem& i) {
                                                          i.timestamp =
                                                              "+33689-09-27T01:46:40+00:00";
                                                          i.thread_id = "";
                                                        })},
      {"single space", with(item("imessage:5", " "),
                            [](SourceItem& i) {
                              i.timestamp = "2023-03-08T20:26:40.000000005+00:00";
                              i.thread_id = "+15550001";
                              i.author_identifier = "+15550001";
                            })},
      {"object replacement text wins over the blob",
       with(item("imessage:6", "\xEF\xBF\xBC"),
            [](SourceItem& i) {
              i.timestamp = "2023-03-08T20:26:40.000000006+00:00";
              i.thread_id = "+15550001";
              i.author_identifier = "+15550001";
            })},
      {"two chats, first", with(item("imessage:7", "in two chats"),
                                [](SourceItem& i) {
                                  i.timestamp = "2023-03-08T20:26:40.000000007+00:00";
                                  i.thread_id = "chat100";
                                  i.author_identifier = "alice@example.com";
                                  i.is_user = true;
                                  i.metadata = {{"chat_name", "Family"}};
                                })},
      {"two chats, second", with(item("imessage:7", "in two chats"),
                                 [](SourceItem& i) {
                                   i.timestamp = "2023-03-08T20:26:40.000000007+00:00";
                                   i.thread_id = "group4";
                                   i.author_identifier = "alice@example.com";
                                   i.is_user = true;
                                   i.metadata = {{"chat_name", "Work"}};
                                 })},
      {"NULL date, no handle, no chat",
       with(item("imessage:8", "no date"), [](SourceItem& i) { i.thread_id = "unknown"; })},
      {"date zero",
       with(item("imessage:9", "date zero"), [](SourceItem& i) { i.thread_id = "unknown"; })},
      {"nanoseconds just past the seconds range, is_from_me 2",
       with(item("imessage:10", "first nanosecond"),
            [](SourceItem& i) {
              i.timestamp = "2001-01-01T00:16:40.000000001+00:00";
              i.thread_id = "unknown";
              i.is_user = true;
            })},
      {"text used unchanged, negative is_from_me, negative date",
       with(item("imessage:13", " spaces kept \n"),
            [](SourceItem& i) {
              i.timestamp = "2000-12-31T23:59:59+00:00";
              i.thread_id = "+15550001";
              i.author_identifier = "+15550001";
              i.is_user = true;
            })},
  };

  Result<std::vector<SourceItem>> read = read_imessage_items(db_path().string(), std::nullopt);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->size(), std::size(expected));
  for (const auto& e : expected) {
    auto found = std::find_if(read->begin(), read->end(), [&](const SourceItem& i) {
      return i.source_id == e.item.source_id && i.thread_id == e.item.thread_id;
    });
    ASSERT_NE(found, read->end()) << e.name;
    EXPECT_EQ(*found, e.item) << e.name;
  }
  // The body written while reading is the one the items would give.
  Result<ItemBatchBody> batch = read_imessage_batch(db_path().string(), std::nullopt);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->items, read->size());
  EXPECT_EQ(batch->body, item_batch_json("imessage", "imessage", *read));
  // Messages with nothing to say: an unhelpful blob, empty text alone, an empty blob.
  for (const char* absent : {"imessage:4", "imessage:11", "imessage:12"}) {
    EXPECT_TRUE(std::none_of(read->begin(), read->end(), [&](const SourceItem& i) {
      return i.source_id == absent;
    })) << absent;
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(MessagesSource, OldestFirstAndLimitBeforeFilter) {
  {
    // By date the rows are 3 (NULL), 2 (-5), 4 (3), 1 (900) and 5 (2000000000000). Row 2 gives no
    // item, but it still uses up a place in the limit.
    MessagesDb db(db_path());
    db.add_message({1, Text{"late"}, kNull, int64_t{0}, int64_t{900}, 0});
    db.add_message({2, kNull, Blob{archived_text("...")}, int64_t{0}, int64_t{-5}, 0});
    db.add_message({3, Text{"undated"}, kNull, int64_t{0}, kNull, 0});
    db.add_message({4, Text{"early"}, kNull, int64_t{0}, int64_t{3}, 0});
    db.add_message({5, Text{"nanos"}, kNull, int64_t{0}, int64_t{2000000000000}, 0});
  }
  struct Case {
    // UINT64_MAX does not fit SQLite's signed 64-bit integers, so the reader must treat it like no
    // limit and not let it wrap to a negative number.
    std::optional<uint64_t> limit;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, {"imessage:3", "imessage:4", "imessage:1", "imessage:5"}},
      {3, {"imessage:3", "imessage:4"}},  // the 3 oldest rows include the empty one
      {1, {"imessage:3"}},
      {0, {}},
      {UINT64_MAX, {"imessage:3", "imessage:4", "imessage:1", "imessage:5"}},
  };
  for (const auto& c : cases) {
    const std::string name = c.limit ? std::to_string(*c.limit) : "none";
    auto read = read_imessage_items(db_path().string(), c.limit);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message;
    std::vector<std::string> ids;
    for (const auto& i : *read) ids.push_back(i.source_id);
    EXPECT_EQ(ids, c.ids) << "limit " << name;
    auto batch = read_imessage_batch(db_path().string(), c.limit);
    ASSERT_TRUE(batch.ok()) << name;
    EXPECT_EQ(batch->body, item_batch_json("imessage", "imessage", *read)) << "limit " << name;
  }
  EXPECT_TRUE(tmp_is_empty());
}

// Columns are checked even when the row would be dropped: in the last case row 2 has no content,
// yet its bad chat name must fail the read. The is_from_me limits are one step outside int32,
// whose range ends at 2147483647 and -2147483648. In X'41C328' the byte C3 lacks its continuation
// byte.
TEST_F(MessagesSource, RowErrorsFailTheWholeRead) {
  struct Case {
    const char* name;
    // Applied after two good rows are stored. A table's ROWID is an integer, so the msg_id cases
    // replace the table with a view that can return NULL or text under that name.
    const char* sql;
    // This is the name used by the reader, not always that of the table: date is reported as
    // date_ns, attributedBody as attributed_body and chat_identifier as chat_id.
    const char* column;  // named in the message
  } cases[] = {
      {"msg_id NULL",
       "DROP TABLE message; CREATE VIEW message AS SELECT NULL AS ROWID, 'x' AS text, "
       "NULL AS attributedBody, 0 AS is_from_me, 1 AS date, 0 AS handle_id",
       "msg_id"},
      {"msg_id text",
       "DROP TABLE message; CREATE VIEW message AS SELECT 'seven' AS ROWID, 'x' AS text, "
       "NULL AS attributedBody, 0 AS is_from_me, 1 AS date, 0 AS handle_id",
       "msg_id"},
      {"is_from_me NULL", "UPDATE message SET is_from_me = NULL WHERE ROWID = 2", "is_from_me"},
      {"is_from_me above int32", "UPDATE message SET is_from_me = 2147483648 WHERE ROWID = 2",
       "is_from_me"},
      {"is_from_me below int32", "UPDATE message SET is_from_me = -2147483649 WHERE ROWID = 2",
       "is_from_me"},
      {"is_from_me text", "UPDATE message SET is_from_me = 'yes' WHERE ROWID = 2", "is_from_me"},
      {"is_from_me real", "UPDATE message SET is_from_me = 0.5 WHERE ROWID = 2", "is_from_me"},
      {"text blob", "UPDATE message SET text = X'41' WHERE ROWID = 2", "text"},
      {"text not UTF-8", "UPDATE message SET text = CAST(X'41C328' AS TEXT) WHERE ROWID = 2",
       "text"},
      {"attributedBody text", "UPDATE message SET attributedBody = 'plain' WHERE ROWID = 2",
       "attributed_body"},
      {"attributedBody integer", "UPDATE message SET attributedBody = 5 WHERE ROWID = 2",
       "attributed_body"},
      {"date real", "UPDATE message SET date = 1.5 WHERE ROWID = 2", "date_ns"},
      {"date text", "UPDATE message SET date = 'yesterday' WHERE ROWID = 2", "date_ns"},
      {"handle id not UTF-8", "UPDATE handle SET id = CAST(X'FF' AS TEXT)", "handle_id"},
      {"handle id blob", "UPDATE handle SET id = X'00'", "handle_id"},
      {"chat identifier blob", "UPDATE chat SET chat_identifier = X'00'", "chat_id"},
      {"chat name not UTF-8, row without content",
       "UPDATE chat SET display_name = CAST(X'C0AF' AS TEXT); UPDATE message SET text = '', "
       "attributedBody = X'00' WHERE ROWID = 2",
       "chat_name"},
  };
  for (const auto& c : cases) {
    // The SQL of a case can drop a table or spoil its rows, so each case starts from a new file.
    fs::remove(db_path());
    {
      MessagesDb db(db_path());
      const int64_t handle = db.add_handle(Text{"+15550001"});
      const int64_t chat = db.add_chat(Text{"chat1"}, Text{"Chat"});
      // Row 1 is valid and comes first by date, so where only row 2 is spoilt, an item already
      // read must be given up as well.
      db.add_message({1, Text{"fine"}, kNull, int64_t{0}, int64_t{1}, handle});
      db.add_message({2, Text{"second"}, kNull, int64_t{1}, int64_t{2}, handle});
      db.join(chat, 2);
      db.exec(c.sql);
    }
    auto read = read_imessage_items(db_path().string(), std::nullopt);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind, Error::Kind::read_error) << c.name;
    EXPECT_NE(read.error().message.find(c.column), std::string::npos)
        << c.name << ": " << read.error().message;
    Result<ItemBatchBody> batch = read_imessage_batch(db_path().string(), std::nullopt);
    ASSERT_FALSE(batch.ok()) << c.name;
    // Both readers must report the same error, with the same message.
    EXPECT_EQ(batch.error(), read.error()) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
  }
}

// SQLite takes an empty file as a database without tables, so that case fails on the missing
// table, while 4096 bytes of "x" fail on the file header.
TEST_F(MessagesSource, WholeFileFailures) {
  struct Case {
    const char* name;
    std::function<void()> make;
    Error::Kind kind;
    const char* message;
  } cases[] = {
      {"no database", [] {}, Error::Kind::not_found, ""},
      {"not a database", [&] { testing::write_file(db_path(), std::string(4096, 'x')); },
       Error::Kind::read_error, "file is not a database"},
      {"empty file: no message table", [&] { testing::write_file(db_path(), ""); },
       Error::Kind::read_error, "no such table: message"},
      {"a directory in place of the file", [&] { fs::create_directories(db_path()); },
       Error::Kind::read_error, ""},
  };
  for (const auto& c : cases) {
    // Removes the whole folder, since a case may leave a directory where the next one needs a
    // file.
    fs::remove_all(home_.path() / "Library");
    c.make();
    auto read = read_imessage_items(db_path().string(), std::nullopt);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name << ": " << read.error().message;
    // An empty string is found at position 0, so a case with an empty message checks the kind
    // alone.
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.name << ": " << read.error().message;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
  }
}

// Rows 1 to 7 have text, and rows 8 to 10 have empty text and a usable blob. The status counts
// only the first 7, while a full read returns all 10.
TEST_F(MessagesSource, StatusCountsTextMessages) {
  {
    MessagesDb db(db_path());
    for (int64_t id = 1; id <= 10; ++id) {
      const bool has_text = id <= 7;
      // Naming testing::Value gives the two arms of each conditional a common type, which Text,
      // Blob and the null value lack.
      db.add_message({id, has_text ? testing::Value(Text{"m" + std::to_string(id)}) : Text{""},
                      has_text ? testing::Value(kNull) : Blob{archived_text("b")}, int64_t{0}, id,
                      0});
    }
  }
  EXPECT_EQ(imessage_status(), SourceStatus::readable(7));
  EXPECT_EQ(read_imessage_items(db_path().string(), std::nullopt)->size(), 10U);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(MessagesSource, StatusFailures) {
  struct Case {
    const char* name;
    std::function<void()> make;
    SourceStatus status;
  } cases[] = {
      {"no database", [] {}, SourceStatus::not_found()},
      {"temporary directory unusable",
       [&] {
         MessagesDb db(db_path());
         testing::write_file(tmp_.path() / "file", "");
         ::setenv("TMPDIR", (tmp_.path() / "file" / "sub").c_str(), 1);
       },
       SourceStatus::failed("read error: snapshot tmp dir: Not a directory")},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / "Library");
    c.make();
    EXPECT_EQ(imessage_status(), c.status) << c.name;
  }
  ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(imessage_status(), SourceStatus::not_found());
}

// The status opens and reads the database as the ingest does: a file that is not one is not
// readable, for the same reason the ingest then gives.
TEST_F(MessagesSource, StatusAndIngestAgreeOnBrokenDatabases) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"text", [&] { testing::write_file(db_path(), std::string(4096, 'x')); },
       "file is not a database"},
      {"empty", [&] { testing::write_file(db_path(), ""); }, "no such table: message"},
      {"truncated",
       [&] {
         {
           MessagesDb db(db_path());
           for (int64_t id = 1; id <= 300; ++id) {
             db.add_message({id, Text{std::string(200, 'm')}, kNull, int64_t{0}, id, 0});
           }
         }
         fs::resize_file(db_path(), fs::file_size(db_path()) / 2);
       },
       "malformed"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / "Library");
    c.make();
    const SourceStatus status = imessage_status();
    auto read = read_imessage_items(db_path().string(), std::nullopt);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos)
        << c.name << ": " << read.error().message;
    EXPECT_FALSE(status.can_read) << c.name;
    EXPECT_EQ(status, SourceStatus::failed(describe(read.error()))) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
  }
}

TEST_F(MessagesSource, UnreadableDatabaseIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root";
  { MessagesDb db(db_path()); }
  // The folder itself stays accessible, so the file is seen to exist and only reading it fails.
  // That must give a denial and not a missing database.
  fs::permissions(db_path(), fs::perms::none);
  EXPECT_EQ(imessage_status(), SourceStatus::permission_denied());
  auto read = read_imessage_items(db_path().string(), std::nullopt);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), Error::permission_denied());
  EXPECT_TRUE(tmp_is_empty());
}

// A copy of chat.db alone would miss the committed row, so the read has to take in the log as
// well.
TEST_F(MessagesSource, CommittedRowsInTheWriteAheadLogAreRead) {
  // The writer keeps its connection open, so nothing is checkpointed into chat.db.
  MessagesDb db(db_path());
  db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  db.add_message({1, Text{"in the log"}, kNull, int64_t{0}, int64_t{1}, 0});
  // The transaction is left open during the read, so row 2 must appear neither among the items nor
  // in the count.
  db.exec("BEGIN; INSERT INTO message (ROWID, guid, text) VALUES (2, 'g2', 'uncommitted');");
  // Without a log file the test would prove nothing, so it stops here.
  ASSERT_TRUE(fs::exists(db_path().string() + "-wal"));

  auto read = read_imessage_items(db_path().string(), std::nullopt);
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 1U);
  EXPECT_EQ(read->front().content, "in the log");
  EXPECT_EQ(imessage_status(), SourceStatus::readable(1));
  db.exec("ROLLBACK");
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace qnl
