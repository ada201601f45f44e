// The two Messages commands end to end: through the command bridge and through the
// qnl-desktop executable, against a recording backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "commands/command_bridge.h"
#include "messages_fixture.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::archived_text;
using testing::Blob;
using testing::kNull;
using testing::MessagesDb;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Text;

// The value is kept as dumped text, so comparisons also cover the order of the keys.
struct Answer {
  bool ok = false;
  std::string json;
};

// Runs one command on a bridge of its own and waits for the answer. The executor given to the
// bridge runs its work at once on the calling thread, and the promise carries the result back even
// if the callback runs on another thread.
Answer call(std::string_view command, const std::string& args_json) {
  Runtime runtime;
  CommandBridge bridge(runtime, [](std::function<void()> run) { run(); });
  std::promise<Answer> answered;
  auto future = answered.get_future();
  const bool handled =
      bridge.handle(command, OrderedJson::parse(args_json), [&](bool ok, OrderedJson v) {
        answered.set_value({ok, v.dump()});
      });
  EXPECT_TRUE(handled) << command;
  return future.get();
}

class MessagesCommands : public ::testing::Test {
 protected:
  fs::path db_path() const { return home_.path() / "Library/Messages/chat.db"; }

  // Three rows that yield two items. Row 3 has empty text and a blob holding only an ellipsis,
  // which is no usable text, so it is dropped. Row 1 alone is joined to a chat, and row 2 has no
  // date.
  void make_small_database() {
    MessagesDb db(db_path());
    const int64_t bob = db.add_handle(Text{"bob@example.com"});
    const int64_t chat = db.add_chat(Text{"chat42"}, Text{"Bob & me"});
    db.add_message({1, Text{"Hi \"Bob\"\n"}, kNull, int64_t{1}, int64_t{700000000123000000}, bob});
    db.add_message({2, kNull, Blob{archived_text("caf\xC3\xA9?")}, int64_t{0}, kNull, bob});
    db.add_message({3, Text{""}, Blob{archived_text("\xE2\x80\xA6")}, int64_t{0}, int64_t{5}, bob});
    db.join(chat, 1);
  }

  RecordingServer server_;
  TempDir home_;
  TempDir tmp_;
  // The servers and folders are declared first because these initialisers read their addresses and
  // paths.
  ScopedEnv api_env_{"QNL_API_URL", server_.url()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
};

// Item 2 comes first because a NULL date sorts before any other. It has no chat, so its thread is
// the handle, and its timestamp and metadata are left out instead of being sent as null. The keys
// of each object are in alphabetical order.
constexpr const char* kSmallBody =
    R"({"items":[)"
    R"({"author_identifier":"bob@example.com","content":"café?","is_user":false,)"
    R"("source_id":"imessage:2","source_type":"imessage","thread_id":"bob@example.com"},)"
    R"({"author_identifier":"bob@example.com","content":"Hi \"Bob\"\n","is_user":true,)"
    R"("metadata":{"chat_name":"Bob & me"},"source_id":"imessage:1","source_type":"imessage",)"
    R"("thread_id":"chat42","timestamp":"2023-03-08T20:26:40.123+00:00"})"
    R"(],"kind":"imessage","source_id":"imessage"})";

TEST_F(MessagesCommands, IngestPostsOneBatch) {
  make_small_database();
  // A null limit means no limit. The space and the slash in the user id must be escaped in the
  // path, or the slash would split it into two segments.
  const Answer a = call("ingest_imessage", R"({"userId":"a b/c","limit":null})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"source":"imessage","source_id":"imessage","items_ingested":2})");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/users/a%20b%2Fc/sources/items");
  EXPECT_EQ(requests[0].body, kSmallBody);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// A limit of 0 succeeds with a count of zero, while the other cases fail. In none of them may the
// backend be contacted.
TEST_F(MessagesCommands, AnswersWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* args;
    bool ok;
    const char* json;
  } cases[] = {
      {"limit 0", [&] { make_small_database(); }, R"({"userId":"u","limit":0})", true,
       R"({"source":"imessage","source_id":"imessage","items_ingested":0})"},
      {"no database", [] {}, R"({"userId":"u"})", false, R"({"kind":"not_found"})"},
      {"invalid UTF-8 in a late row",
       [&] {
         make_small_database();
         MessagesDb db(db_path());
         // This row has the latest date, so it is read after the three others and reported as row
         // 4, not by its ROWID 9. The count includes the row that was dropped. The two good items
         // read before it must not be sent.
         db.add_message({9, Text{"bad \xFF"}, kNull, int64_t{0}, int64_t{900000000000000000}, 0});
       },
       R"({"userId":"u"})", false,
       R"({"kind":"read_error","message":"row 4: column text is not valid UTF-8"})"},
  };
  for (const auto& c : cases) {
    // The cases share one home folder, so each starts by deleting the previous database.
    fs::remove_all(home_.path() / "Library");
    c.make();
    const Answer a = call("ingest_imessage", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.json, c.json) << c.name;
    EXPECT_TRUE(server_.requests().empty()) << c.name;
  }
  ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(call("ingest_imessage", R"({"userId":"u"})").json, R"({"kind":"not_found"})");
  EXPECT_EQ(
      call("imessage_status", "{}").json,
      R"({"chat_db_exists":false,"can_read":false,"message_count":null,"error":"not_found"})");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MessagesCommands, BackendRefusalIsAnHttpError) {
  make_small_database();
  RecordingServer refusing([](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content("oops", "text/plain");
  });
  // Hides the fixture's address for this test, so the request goes to the server that answers 422.
  ScopedEnv api("QNL_API_URL", refusing.url());
  const Answer a = call("ingest_imessage", R"({"userId":"u"})");
  EXPECT_FALSE(a.ok);
  // The message joins the status code, the reason phrase and the response body.
  EXPECT_EQ(a.json, R"({"kind":"http_error","message":"backend 422 Unprocessable Entity: oops"})");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// The arguments are pasted into one command string as they are, so the caller has to quote any
// JSON.
std::pair<int, std::string> run_cli(const std::string& arguments) {
  auto run = qnl::testing::run_command(std::string(QNL_DESKTOP_BINARY) + " " + arguments);
  return {run.status, std::move(run.out)};
}

// The status reports 1 message and the ingest sends 2, because the status counts rows with text in
// the text column, while the text of row 2 is found only in its blob.
TEST_F(MessagesCommands, InvokeFromTheCommandLine) {
  make_small_database();
  EXPECT_EQ(
      run_cli("invoke imessage_status"),
      std::make_pair(
          0, std::string(R"({"chat_db_exists":true,"can_read":true,"message_count":1,"error":null})"
                         "\n")));
  EXPECT_EQ(run_cli(R"(invoke ingest_imessage '{"userId":"u"}')"),
            std::make_pair(
                0, std::string(R"({"source":"imessage","source_id":"imessage","items_ingested":2})"
                               "\n")));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body, kSmallBody);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace qnl
