// The host's real ingest commands (qnl-desktop invoke) against the backend's server: items
// stored, repeats de-duplicated, the breakdown by kind, and a run's curate numbers for a
// fixture home with planted duplicates, short replies, a reaction and personal data.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "backend_test_client.h"
#include "document_fixtures.h"
#include "in_process_backend.h"
#include "messages_fixture.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::InProcessBackend;
using testing::json_of;
using testing::kNull;
using testing::MessagesDb;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Text;
using testing::write_file;

// Runs `qnl-desktop invoke COMMAND ARGS` and returns its one line of JSON.
json invoke(const std::string& command, const json& args) {
  // The arguments pass through a shell inside single quotes, so they must not contain a single
  // quote themselves; JSON does not escape it. Output that is not JSON comes back as a JSON
  // string, so a failed comparison shows what the command printed.
  const std::string out = testing::run_command(std::string(QNL_DESKTOP_BINARY) + " invoke " +
                                               command + " '" + args.dump() + "'")
                              .out;
  auto parsed = json::parse(out, nullptr, false);
  return parsed.is_discarded() ? json(out) : parsed;
}

// Message n is dated kStartNs plus n minutes, so the turns keep their order and lie one minute
// apart.
constexpr int64_t kMinuteNs = 60LL * 1000 * 1000 * 1000;
constexpr int64_t kStartNs = 700000000LL * 1000 * 1000 * 1000;

// The backend runs inside the test, while the host command is a separate process. The environment
// ties them together: QNL_API_URL leads the command to this backend, HOME to the made-up home. A
// test fills home_ first, then ingests, then asks the backend over HTTP or reads its database.
class HostIngest : public ::testing::Test {
 protected:
  // Plants 9 messages, 3 notes and 1 mail, 13 items in all. The counts in the tests follow from
  // these texts, so changing a text or adding a file changes the expected numbers.
  void make_home() {
    MessagesDb db(home_.path() / "Library/Messages/chat.db");
    const int64_t bob = db.add_handle(Text{"bob@example.net"});
    const int64_t chat = db.add_chat(Text{"chat-bob"}, Text{"Bob"});
    // True marks the user's own messages. Of those five, "ok" is too short and the Loved one is a
    // reaction, which leaves three usable replies; one of them carries an email address and a
    // phone number to be redacted.
    const std::vector<std::pair<bool, std::string>> turns = {
        {false, "are you coming to the party tonight?"},
        {true, "yes, I'll be there around eight with snacks"},
        {false, "great, can you send me your email?"},
        {true, "sure, it's me.person@example.com or call 415-555-0100"},
        {false, "thanks!"},
        {true, "ok"},
        {true, "Loved \xE2\x80\x9Cthanks!\xE2\x80\x9D"},
        {false, "see you there"},
        {true, "see you soon, it's going to be fun"},
    };
    for (size_t i = 0; i < turns.size(); ++i) {
      const auto rowid = static_cast<int64_t>(i + 1);
      db.add_message({rowid, Text{turns[i].second}, kNull, int64_t{turns[i].first ? 1 : 0},
                      int64_t{kStartNs + rowid * kMinuteNs}, bob});
      db.join(chat, rowid);
    }
    write_file(home_.path() / "Documents/garden.md",
               "A note about the garden and the roses I planted this spring.");
    write_file(home_.path() / "Notes/garden copy.md",
               "A note about the garden and the roses I planted this spring.");
    write_file(home_.path() / "Desktop/todo.txt", "todo");
    const std::string message =
        "From: Ann <ann@example.com>\r\nTo: sam@example.com\r\nSubject: Numbers\r\n"
        "Date: Mon, 15 Jan 2024 10:30:00 +0100\r\n\r\nHi Sam,\r\n\r\nThe quarterly numbers look "
        "good. "
        "Let's talk on Monday about the next steps.\r\n";
    // An .emlx file starts with the message's length in bytes on a line of its own, then the
    // message, then a property list. The length must count the CRLF bytes too, as size() does.
    write_file(home_.path() / "Library/Mail/V10/Sent Messages.mbox/Messages/1.emlx",
               std::to_string(message.size()) + "\n" + message +
                   "<?xml version=\"1.0\"?><plist></plist>\n");
  }

  TempDir data_;
  TempDir home_;
  TempDir tmp_;
  TempDir picked_;
  // Members are built top to bottom and destroyed in reverse. The backend needs data_ first, and
  // the variables below need backend_ and the directories; at the end the variables go before the
  // backend, and the backend before its data.
  InProcessBackend backend_{data_.path()};
  ScopedEnv api_{"QNL_API_URL", backend_.url()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
};

TEST_F(HostIngest, CommandsStoreDeduplicateAndCountByKind) {
  make_home();
  EXPECT_EQ(invoke("ingest_imessage", {{"userId", "u1"}}),
            json::parse(R"({"source":"imessage","source_id":"imessage","items_ingested":9})"));
  // The copied note counts here too: equal texts in different files are removed by a run, not at
  // ingest.
  EXPECT_EQ(invoke("ingest_notes", {{"userId", "u1"}}),
            json::parse(R"({"source":"text","source_id":"notes","items_ingested":3})"));
  EXPECT_EQ(invoke("ingest_mail", {{"userId", "u1"}}),
            json::parse(R"({"source":"email","source_id":"email","items_ingested":1})"));
  // Documents are stored by paragraph: two each from the RTF and Word files, one each from the PDF
  // and the plain text, so 2 + 2 + 1 + 1 = 6 items.
  const std::vector<std::pair<std::string, std::string>> picked = {
      {"letter.rtf", R"({\rtf1\ansi Dear Sam,\par\par I\rquote ll send the draft tonight.\par})"},
      {"essay.docx",
       testing::make_docx(
           "<w:p><w:r><w:t>One.</w:t></w:r></w:p><w:p><w:r><w:t>Two.</w:t></w:r></w:p>")},
      {"report.pdf", testing::make_pdf({{"A report of a single line."}})},
      {"plain.txt", "only paragraph"},
  };
  json paths = json::array();
  for (const auto& [name, bytes] : picked) {
    write_file(picked_.path() / name, bytes);
    paths.push_back((picked_.path() / name).string());
  }
  const json documents = invoke("ingest_documents", {{"userId", "u1"}, {"paths", paths}});
  EXPECT_EQ(documents["items_ingested"], 6) << documents;

  auto client = backend_.client();
  // Arrays compare in order, so this also fixes the order of the kinds, here the largest count
  // first. Mail is reported as email by the host but counted as email_mbox.
  const json expected =
      json::parse(R"([{"kind":"imessage","item_count":9},{"kind":"document","item_count":6},)"
                  R"({"kind":"text","item_count":3},{"kind":"email_mbox","item_count":1}])");
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["raw_source_breakdown"], expected);

  // The host re-sends whole sources; nothing is stored twice.
  EXPECT_EQ(invoke("ingest_imessage", {{"userId", "u1"}})["items_ingested"], 9);
  // items_ingested counts the items sent, even when they are already stored; the unchanged
  // breakdown below is what shows that nothing was added.
  EXPECT_EQ(invoke("ingest_notes", {{"userId", "u1"}})["items_ingested"], 3);
  EXPECT_EQ(invoke("ingest_documents", {{"userId", "u1"}, {"paths", paths}})["items_ingested"], 6);
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["raw_source_breakdown"], expected);

  // An unsupported pick stops the call with the backend's explanation.
  write_file(picked_.path() / "photo.heic", "not text");
  const json refused =
      invoke("ingest_documents",
             {{"userId", "u1"}, {"paths", {(picked_.path() / "photo.heic").string()}}});
  EXPECT_EQ(refused["kind"], "http_error");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(
      "backend 415 Unsupported Media Type uploading photo.heic"))
      << refused;
}

TEST_F(HostIngest, CurateNumbersMatchTheFixture) {
  make_home();
  ASSERT_EQ(invoke("ingest_imessage", {{"userId", "u1"}})["items_ingested"], 9);
  ASSERT_EQ(invoke("ingest_notes", {{"userId", "u1"}})["items_ingested"], 3);
  ASSERT_EQ(invoke("ingest_mail", {{"userId", "u1"}})["items_ingested"], 1);
  auto client = backend_.client();
  const std::string job =
      json_of(client.Post("/v1/users/u1/runs", R"({"skip_eval":true,"skip_deploy":false})",
                          "application/json"))["job_id"];
  const auto messages = testing::read_events(client, "u1", job);
  // Keeps the last data for each event name. [DONE] is not JSON, so it has to be skipped before
  // the parse, which would throw on it.
  std::map<std::string, json> data;
  for (const auto& m : messages) {
    if (m.data == "[DONE]") continue;
    const json event = json::parse(m.data);
    data[event["event"]] = event["data"];
    if (event["event"] == "job_finished") {
      EXPECT_EQ(event["status"], "completed");
    }
  }
  // Nine messages give five replies (one a reaction, one "ok"); three notes (one a copy,
  // one "todo") and one mail give four more.
  EXPECT_EQ(data["items_pushed_via_native"]["items"].is_number(), true);
  EXPECT_EQ(data["ingest_completed"]["items"], 13);
  EXPECT_EQ(data["dedupe_completed"]["removed"], 1);
  // These are the "ok", the reaction and the one-word note.
  EXPECT_EQ(data["quality_filter"]["filtered"], 3);
  EXPECT_EQ(data["pii_filter"]["filtered"], 2);
  // The summary has to agree with the steps above: 9 inputs less 1 duplicate and 3 short ones
  // leave 5. Redaction takes nothing away from that, so it changes examples rather than dropping
  // them.
  const json& done = data["curate_completed"];
  EXPECT_EQ(done["input_conversations"], 9);
  EXPECT_EQ(done["dropped_duplicate"], 1);
  EXPECT_EQ(done["dropped_short"], 3);
  EXPECT_EQ(done["redacted_severe"], 2);
  EXPECT_EQ(done["output_completions"], 5);
  EXPECT_TRUE(done["style_profile_summary"].is_array());
  EXPECT_FALSE(done["style_profile_summary"].empty());

  // What the model will learn from holds no planted address or number.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_.path() / "qnl-backend.sqlite3").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Joins both columns, so a personal detail is found whether it sits in the context or in the
  // completion.
  sqlite3_prepare_v2(db, "SELECT context || completion FROM curated_examples WHERE run_id = ?", -1,
                     &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, job.c_str(), -1, SQLITE_TRANSIENT);
  int rows = 0;
  bool redacted = false;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Copied at once, because SQLite's pointer is valid only until the next step.
    const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    EXPECT_EQ(text.find("me.person@example.com"), std::string::npos) << text;
    EXPECT_EQ(text.find("415-555-0100"), std::string::npos) << text;
    EXPECT_EQ(text.find("bob@example.net"), std::string::npos) << text;
    // The planted reply becomes "sure, it's [email] or call [phone]". Finding it shows that the
    // message was kept with placeholders, not merely left out.
    redacted = redacted || text.find("[email] or call [phone]") != std::string::npos;
    ++rows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Matches output_completions; the searches for planted details alone would also pass on an empty
  // result.
  EXPECT_EQ(rows, 5);
  EXPECT_TRUE(redacted);
}

// The demo home as a Linux newcomer has it: sent mail in a Thunderbird profile and a WhatsApp
// export in Downloads. A run's curated examples hold the chat as conversations (the friend's
// turn as context, Maren's answer as the completion) beside the mail.
TEST_F(HostIngest, DemoHomeRunCuratesTheChatAsConversations) {
  ASSERT_EQ(testing::run_command(std::string(QNL_DEMO_HOME_BINARY) + " '" + home_.path().string() +
                                 "' --exchanges 80")
                .status,
            0);
  const fs::path chat = home_.path() / "Downloads/WhatsApp Chat with Ines Park.txt";
  const json inspected = invoke("inspect_chat_exports", {{"paths", {chat.string()}}});
  ASSERT_EQ(inspected["files"][0]["format"], "whatsapp") << inspected;
  const json& participants = inspected["files"][0]["chats"][0]["participants"];
  ASSERT_EQ(participants.size(), 2u) << inspected;
  EXPECT_EQ(participants[0]["messages"], 9);  // both wrote nine turns
  EXPECT_EQ(inspected["files"][0]["chats"][0]["name"], "Ines Park");

  ASSERT_GT(invoke("ingest_mail", {{"userId", "u1"}})["items_ingested"].get<int>(), 0);
  // The me argument names the participant who is the user, so that their turns become the
  // completions. Both sides' turns are stored: 9 + 9 = 18.
  const json chats = invoke("ingest_chat_exports",
                            {{"userId", "u1"}, {"paths", {chat.string()}}, {"me", "Maren Holt"}});
  ASSERT_EQ(chats["items_ingested"], 18) << chats;

  auto client = backend_.client();
  const std::string job =
      json_of(client.Post("/v1/users/u1/runs", R"({"skip_eval":true,"skip_deploy":false})",
                          "application/json"))["job_id"];
  for (const auto& m : testing::read_events(client, "u1", job)) {
    if (m.data == "[DONE]") continue;
    const json event = json::parse(m.data);
    if (event["event"] == "job_finished") {
      EXPECT_EQ(event["status"], "completed") << m.data;
    }
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_.path() / "qnl-backend.sqlite3").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT kind, context FROM curated_examples WHERE run_id = ?", -1, &stmt,
                     nullptr);
  sqlite3_bind_text(stmt, 1, job.c_str(), -1, SQLITE_TRANSIENT);
  std::map<std::string, int> examples;
  int chat_with_context = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string context = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    ++examples[kind];
    // An empty text or an empty JSON list means that the example has no earlier turn as context.
    if (kind == "whatsapp" && context != "[]" && !context.empty()) ++chat_with_context;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Without this check the equality below would also hold at 0 = 0, with no chat examples at all.
  EXPECT_GT(examples["whatsapp"], 0);
  EXPECT_GT(examples["email_mbox"], 0);
  EXPECT_EQ(chat_with_context, examples["whatsapp"]) << "every chat example answers a turn";
}

}  // namespace
}  // namespace qnl
