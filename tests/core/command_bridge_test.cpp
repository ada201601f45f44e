/*
 * Sends commands to the bridge by name with JSON arguments and compares the answers as exact JSON
 * text, so key order is part of what is checked. The call helper gives each command its own
 * runtime and bridge and blocks until the answer arrives. Tests that run ingest commands first
 * point QNL_API_URL at a local recording server, which lets them also check how many requests went
 * out. Other tests check the JSON and text forms of errors, statuses and reports directly, without
 * a bridge.
 */
#include "commands/command_bridge.h"

#include <gtest/gtest.h>

#include <future>

#include "core/error_text.h"
#include "test_support.h"

namespace qnl {
namespace {

using testing::RecordingServer;
using testing::ScopedEnv;

struct Answer {
  bool handled = false;
  bool ok = false;
  // A plain text answer keeps its JSON quotes here, as in "\"pong\"".
  std::string json;  // compact, keys in the order written
};

// Turns the callback answer into a return value. The bridge's second argument runs each task in
// place on the thread that hands it over, so no event loop is needed. A command the bridge does
// not handle returns before the future is read, because get() would wait for an answer that never
// comes. args_json must be valid JSON, since parse throws otherwise.
Answer call(std::string_view command, const std::string& args_json, DocumentPathCheck check = {}) {
  Runtime runtime;
  CommandBridge bridge(runtime, [](std::function<void()> run) { run(); });
  std::promise<Answer> answered;
  auto future = answered.get_future();
  Answer answer;
  answer.handled = bridge.handle(
      command, OrderedJson::parse(args_json),
      [&](bool ok, OrderedJson v) {
        // The first value is true because an answer only comes from a handled command; this
        // object, not the local one, is what the caller gets.
        answered.set_value({true, ok, v.dump()});
      },
      std::move(check));
  if (!answer.handled) return answer;
  return future.get();
}

TEST(CommandBridge, PingIgnoresArguments) {
  for (const char* args : {"{}", R"({"userId":3,"x":[1]})"}) {
    const Answer a = call("ping", args);
    EXPECT_TRUE(a.ok) << args;
    EXPECT_EQ(a.json, "\"pong\"") << args;
  }
}

TEST(CommandBridge, AppInfoKeysInOrder) {
  // Must be set before the call, because backend_url in the answer is taken from it.
  ScopedEnv env("QNL_API_URL", "http://10.0.0.1:9");
  const Answer a = call("app_info", "{}");
  EXPECT_TRUE(a.ok);
  // The whole text is compared, so a new key, another order or a platform other than linux fails
  // here.
  EXPECT_EQ(
      a.json,
      R"({"name":"qnl-desktop","version":"0.1.0","platform":"linux","backend_url":"http://10.0.0.1:9"})");
}

TEST(CommandBridge, NamesMatchExactly) {
  // Wrong case, a trailing space, an empty name and a mere prefix of real commands must all be
  // refused, so lookup may neither trim, fold case nor match prefixes.
  for (const char* name : {"Ping", "ping ", "", "ingest", "plugin:dialog|open"}) {
    EXPECT_FALSE(call(name, "{}").handled) << name;
  }
}

TEST(CommandBridge, ArgumentErrorsAreTextsNamingArgumentAndCommand) {
  RecordingServer server;
  ScopedEnv env("QNL_API_URL", server.url());
  struct Case {
    const char* command;
    const char* args;
    // Name the error text must contain. The last case gives a wrong type for both userId and paths
    // and expects userId to be the one named.
    const char* argument;
  } cases[] = {
      {"ingest_imessage", R"({"userId":"u","limit":-1})", "limit"},
      {"ingest_imessage", R"({"userId":"u","limit":"10"})", "limit"},
      {"ingest_notes", R"({"userId":"u","limit":1.5})", "limit"},
      {"ingest_mail", R"({"limit":3})", "userId"},
      {"ingest_mail", R"({"userId":null})", "userId"},
      {"ingest_documents", R"({"userId":"u"})", "paths"},
      {"ingest_documents", R"({"userId":"u","paths":["a",2]})", "paths"},
      {"ingest_documents", R"({"userId":7,"paths":"a"})", "userId"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    ASSERT_TRUE(a.handled) << c.args;
    EXPECT_FALSE(a.ok) << c.args;
    // Argument errors are plain JSON strings, unlike failures of the command itself, which are
    // objects with a kind.
    const auto value = OrderedJson::parse(a.json);
    ASSERT_TRUE(value.is_string()) << a.json;
    const auto text = value.get<std::string>();
    EXPECT_NE(text.find(c.argument), std::string::npos) << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
  }
  // One server serves all the cases, so a single check at the end shows that bad arguments stop a
  // command before it sends anything.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CommandBridge, CommandErrorsReachThePageAsObjects) {
  // Kinds without a message leave the key out instead of writing null or an empty text.
  EXPECT_EQ(to_json(Error::not_found()).dump(), R"({"kind":"not_found"})");
  EXPECT_EQ(to_json(Error::permission_denied()).dump(), R"({"kind":"permission_denied"})");
  EXPECT_EQ(to_json(Error::read_error("x")).dump(), R"({"kind":"read_error","message":"x"})");
  EXPECT_EQ(to_json(Error::http_error("y")).dump(), R"({"kind":"http_error","message":"y"})");
  EXPECT_EQ(to_json(Error::internal("z")).dump(), R"({"kind":"internal","message":"z"})");
}

TEST(CommandBridge, RecordKeysInOrder) {
  // Here a missing value is written as null and its key stays, so the page finds the same four
  // keys in every state.
  EXPECT_EQ(
      to_json(SourceStatus::not_found()).dump(),
      R"({"chat_db_exists":false,"can_read":false,"message_count":null,"error":"not_found"})");
  EXPECT_EQ(to_json(SourceStatus::readable(12)).dump(),
            R"({"chat_db_exists":true,"can_read":true,"message_count":12,"error":null})");
  // A failed status still says the database exists; its text gets the prefix "error:", which sets
  // it apart from the bare word "not_found".
  EXPECT_EQ(
      to_json(SourceStatus::failed("disk I/O error")).dump(),
      R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"error:disk I/O error"})");
  EXPECT_EQ(to_json(IngestReport{"email", "email", 3}).dump(),
            R"({"source":"email","source_id":"email","items_ingested":3})");
}

TEST(CommandBridge, DescriptionsOfErrors) {
  EXPECT_EQ(describe(Error::read_error("disk")), "read error: disk");
  EXPECT_EQ(describe(Error::not_found()), "source not found at the expected location");
  EXPECT_EQ(describe(Error::permission_denied()),
            "permission denied — grant Full Disk Access in System Settings → Privacy & Security → "
            "Full Disk Access");
}

TEST(CommandBridge, DocumentPathCheckDecidesWhatIsRead) {
  testing::TempDir dir;
  const std::string picked = (dir.path() / "picked.txt").string();
  const std::string other = (dir.path() / "other.txt").string();
  testing::write_file(picked, "picked");
  testing::write_file(other, "other");
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"raw_items_ingested":1})", "application/json");
  });
  ScopedEnv env("QNL_API_URL", server.url());
  // Compares the whole path text, so another spelling of the same file would not match.
  const auto only_picked = [&](const std::string& path) { return path == picked; };
  // The paths are pasted into the JSON unescaped, so they must contain no quote or backslash.
  const std::string both = R"({"userId":"u","paths":[")" + picked + R"(",")" + other + R"("]})";
  struct Case {
    const char* name;
    std::string args;
    DocumentPathCheck check;
    bool ok;
    // Requests this case adds, not the running total.
    size_t requests;
  };
  const Case cases[] = {
      {"no check: every path", both, {}, true, 2},
      {"picked only", R"({"userId":"u","paths":[")" + picked + R"("]})", only_picked, true, 1},
      {"one not picked: nothing is read", both, only_picked, false, 0},
  };
  // The server is shared and its list keeps growing, so each case is measured by difference: the
  // totals 2, 3 and 3 give 2, 1 and 0 new requests.
  size_t before = 0;
  for (const Case& c : cases) {
    const Answer a = call("ingest_documents", c.args, c.check);
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.json;
    // The picked file comes first in the list, yet no request is expected: every path is checked
    // before the first upload starts. The error names the path that was refused.
    if (!c.ok) {
      EXPECT_EQ(a.json,
                to_json(Error::read_error(other + ": not chosen in the file dialog")).dump())
          << c.name;
    }
    const size_t now = server.requests().size();
    EXPECT_EQ(now - before, c.requests) << c.name;
    before = now;
  }
}

TEST(CommandBridge, FullDiskAccessOpenerFailureIsTheOsText) {
  // With no real directory in PATH the opener program cannot be found, which gives a predictable
  // system error that is answered as plain text, not as an error object.
  ScopedEnv path("PATH", "/nonexistent");
  const Answer a = call("open_full_disk_access_settings", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"No such file or directory\"");
}

}  // namespace
}  // namespace qnl
