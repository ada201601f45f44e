// Deleting a source, a run or everything of a user, over HTTP against the server: what goes,
// what stays, that the text leaves the database files, the audit lines, the retrain on what
// remains, and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "backend_test_client.h"
#include "bundle_files.h"
#include "conversation_fixture.h"
#include "in_process_backend.h"
#include "storage/erase_store.h"
#include "storage/sqlite.h"
#include "test_support.h"

namespace qnl {
namespace {

using json = nlohmann::json;
using testing::InProcessBackend;
using testing::json_of;
using testing::read_events;
using testing::TempDir;
using testing::with_stage_delay;

// Words that appear only in the notes of the user whose notes are deleted, and of the other user.
constexpr const char* kDeletedMarker = "zephyrquill";
constexpr const char* kKeptMarker = "quorvalisk";
// A word only the deleted user said in the chat.
constexpr const char* kChatMarker = "brindlewhisk";

// A file that does not exist reads as an empty string, so callers need not check whether SQLite
// currently has a write-ahead log.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The database file and its write-ahead log, as raw bytes.
std::string database_bytes(const std::filesystem::path& data_dir) {
  // In write-ahead mode a committed page can sit in the log before it reaches the main file, so a
  // search of the main file alone could miss stored text, or miss that erased text is still there.
  return file_bytes(data_dir / "qnl-backend.sqlite3") +
         file_bytes(data_dir / "qnl-backend.sqlite3-wal");
}

// Every file under the data directory whose bytes contain `text`.
std::vector<std::string> files_containing(const std::filesystem::path& data_dir,
                                          const std::string& text) {
  // Looks at raw bytes whatever the file type, so it covers model files and logs as well as the
  // database. Paths come back relative to `data_dir`, which lets a test compare them with a plain
  // name such as "audit.jsonl".
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir)) {
    if (entry.is_regular_file() && file_bytes(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().lexically_relative(data_dir).string());
    }
  }
  return found;
}

// The fixture with `marker` in every note.
testing::ConversationFixture marked_fixture(const std::string& marker, size_t exchanges = 160) {
  // The messages stay unmarked, so a marker found later can be traced to the notes. Each note gets
  // the marker twice, once right before "lanterns", the word that a later test uses to prompt the
  // model.
  auto fixture = testing::make_conversations(exchanges);
  for (auto& note : fixture.notes["items"]) {
    note["content"] = note["content"].get<std::string>() + " The " + marker + " lanterns glow " +
                      marker + " again.";
  }
  return fixture;
}

// Reading the stream to its end is also how the tests wait for a run to finish. The closing
// "[DONE]" message is not JSON and would make the parser throw, so it is left out, and `back()` is
// the run's last real event.
std::vector<json> events_of(httplib::Client& client, const std::string& user,
                            const std::string& job) {
  std::vector<json> events;
  for (const auto& message : read_events(client, user, job)) {
    if (message.data != "[DONE]") events.push_back(json::parse(message.data));
  }
  return events;
}

// The item counts of the status breakdown by kind.
std::map<std::string, int64_t> breakdown(httplib::Client& client, const std::string& user) {
  std::map<std::string, int64_t> counts;
  // A kind with no items has no entry, so comparing the whole map also proves that a deleted kind
  // is gone and not merely listed with zero.
  const json status = json_of(client.Get("/v1/users/" + user + "/status"));
  for (const auto& entry : status["raw_source_breakdown"]) {
    counts[entry["kind"]] = entry["item_count"];
  }
  return counts;
}

// The log holds one JSON object per line. A missing file gives an empty list, while a half-written
// line throws and fails the test.
std::vector<json> audit_lines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty data
// directory. The backend is a local of the test body and is destroyed before `data_`, so the
// server has stopped by the time its directory goes.
class BackendDeletion : public ::testing::Test {
 protected:
  // The ASSERT macros return from the function they stand in, which must therefore be void. A
  // failure here is recorded, but the calling test goes on.
  void store(httplib::Client& client, const std::string& user, const json& batch) {
    auto res =
        client.Post("/v1/users/" + user + "/sources/items", batch.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Starts a run and follows it to the end; returns its last event.
  json run_to_end(httplib::Client& client, const std::string& user) {
    // The empty JSON object asks for a run with no options. If no event arrives the result is
    // null, which does not equal the "completed" that callers expect.
    const json started =
        json_of(client.Post("/v1/users/" + user + "/runs", "{}", "application/json"));
    const auto events = events_of(client, user, started["job_id"]);
    return events.empty() ? json() : events.back();
  }

  TempDir data_;
};

TEST_F(BackendDeletion, RemovingASourceForgetsItsTextEverywhereAndRetrainsOnTheRest) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const auto mine = marked_fixture(kDeletedMarker);
  const auto theirs = marked_fixture(kKeptMarker, 40);
  store(client, "u1", mine.messages);
  store(client, "u1", mine.notes);
  store(client, "u2", theirs.notes);
  const json first = run_to_end(client, "u1");
  ASSERT_EQ(first["status"], "completed") << first.dump();
  ASSERT_FALSE(json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"].empty());
  // Without this check a marker that was never stored, or was stored in another form, would let
  // the searches after the deletion pass for the wrong reason.
  ASSERT_NE(database_bytes(data_.path()).find(kDeletedMarker), std::string::npos)
      << "the check must see stored text";

  auto res = client.Delete("/v1/users/u1/sources/text");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json_of(res);
  EXPECT_EQ(answer["kind"], "text");
  EXPECT_EQ(answer["removed"]["items"], mine.note_items);
  EXPECT_GT(answer["removed"]["bytes"].get<int64_t>(), 0);
  // The first run had read the notes, so the deletion takes the run with its events, curated
  // examples and eval prompts, and also the model trained by it. The messages remain, so the
  // answer names a new run in `job_id`.
  EXPECT_EQ(answer["removed"]["runs"], 1);
  EXPECT_GT(answer["removed"]["events"].get<int64_t>(), 0);
  EXPECT_GT(answer["removed"]["curated_examples"].get<int64_t>(), 0);
  EXPECT_GT(answer["removed"]["eval_prompts"].get<int64_t>(), 0);
  EXPECT_EQ(answer["model_removed"], true);
  ASSERT_TRUE(answer["job_id"].is_string()) << answer.dump();

  // Gone at once: from the breakdown, from the model routes, from the files on disk.
  EXPECT_EQ(breakdown(client, "u1"),
            (std::map<std::string, int64_t>{{"imessage", mine.message_items}}));
  EXPECT_EQ(breakdown(client, "u2"), (std::map<std::string, int64_t>{{"text", theirs.note_items}}));
  // Read straight after the answer, before the new run is followed: the text must have left the
  // database and its log by the time the request returns. The second user's marker shows that the
  // file still holds data and that the erase kept to one user.
  const std::string raw = database_bytes(data_.path());
  EXPECT_EQ(raw.find(kDeletedMarker), std::string::npos);
  EXPECT_NE(raw.find(kKeptMarker), std::string::npos);

  // The retrain on what remains, followed like any run.
  const auto events = events_of(client, "u1", answer["job_id"]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "job_finished");
  ASSERT_EQ(events.back()["status"], "completed") << events.back().dump();
  // The run announces the kinds it takes in, so this proves that the retrain did not read the
  // deleted kind, which a look at its output alone could not show.
  for (const auto& event : events) {
    if (event["event"] == "items_pushed_via_native") {
      EXPECT_NE(event["data"]["kind"], "text");
    }
  }
  // The status must point at the retrain, since the run that was latest before has been removed.
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["latest_run"]["job_id"], answer["job_id"]);

  // Nothing the new model says or exports carries the deleted text.
  const json prompts = json_of(client.Get("/v1/users/u1/eval/prompts"));
  ASSERT_FALSE(prompts["prompts"].empty()) << prompts.dump();
  EXPECT_EQ(prompts.dump().find(kDeletedMarker), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    const json opening = json_of(client.Get("/v1/users/u1/first-meeting/opening"));
    ASSERT_TRUE(opening["line"].is_string()) << opening.dump();
    EXPECT_EQ(opening.dump().find(kDeletedMarker), std::string::npos);
    // The prompt uses "lanterns", the word that followed the marker in each deleted note, so a
    // model still holding those notes would be likely to continue with the marker.
    const std::string reply =
        testing::chat_reply(client, "u1", std::string("tell me about the ") + "lanterns");
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.find(kDeletedMarker), std::string::npos) << reply;
  }
  auto exported = client.Get("/v1/models/u1/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  const auto files = testing::bundle_files(exported->body);
  // The manifest names the kinds the model was trained on. Requiring the file first keeps `at`
  // from throwing and makes the search for the deleted kind mean something.
  ASSERT_TRUE(files.contains("manifest.toml"));
  EXPECT_EQ(files.at("manifest.toml").find("kind = \"text\""), std::string::npos)
      << files.at("manifest.toml");
  for (const auto& [name, content] : files)
    EXPECT_EQ(content.find(kDeletedMarker), std::string::npos) << name;
  // This is wider than the earlier database check: the retrain has finished, so its model files
  // and the user's log are searched too.
  EXPECT_TRUE(files_containing(data_.path(), kDeletedMarker).empty());

  // The audit line: counts and ids, never text.
  const auto lines = audit_lines(data_.path() / "users" / "u1" / "audit.jsonl");
  const auto deleted = std::find_if(lines.begin(), lines.end(),
                                    [](const json& l) { return l["action"] == "source_deleted"; });
  ASSERT_NE(deleted, lines.end());
  EXPECT_EQ((*deleted)["kind"], "text");
  EXPECT_EQ((*deleted)["items"], mine.note_items);
  EXPECT_EQ((*deleted)["retrain_job_id"], answer["job_id"]);
  // The log keeps the id of the removed run although the run's own record is gone.
  EXPECT_EQ((*deleted)["runs_removed"], json::array({first["job_id"]}));

  // Deleting it again finds nothing; unknown kinds the same.
  EXPECT_EQ(client.Delete("/v1/users/u1/sources/text")->status, 404);
  EXPECT_EQ(client.Delete("/v1/users/u1/sources/mail")->status, 404);
}

TEST_F(BackendDeletion, RemovingTheLastSourceRemovesTheModel) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const auto fixture = testing::make_conversations(120);
  store(client, "u1", fixture.messages);
  ASSERT_EQ(run_to_end(client, "u1")["status"], "completed");
  ASSERT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 200);

  const json answer = json_of(client.Delete("/v1/users/u1/sources/imessage"));
  EXPECT_EQ(answer["removed"]["items"], fixture.message_items);
  EXPECT_EQ(answer["model_removed"], true);
  // Nothing is left to train on, so there is no new run and the model files are removed without a
  // replacement. The routes that need a model then answer 404, including the opening, which
  // answered 200 just before.
  EXPECT_TRUE(answer["job_id"].is_null()) << answer.dump();
  EXPECT_TRUE(breakdown(client, "u1").empty());
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "users" / "u1" / "ngram_model.safetensors"));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "users" / "u1" / "model.json"));
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 404);
  EXPECT_EQ(client.Get("/v1/users/u1/eval/prompts")->status, 404);
  EXPECT_EQ(client.Get("/v1/models/u1/export")->status, 404);
}

TEST_F(BackendDeletion, RunsAreDeletedWhenFinishedAndTheCurrentModelsRunIsRetrained) {
  // The delay holds each run open long enough for the requests below to reach it while it is still
  // going. Three runs are made in turn: `older`, `current` and `running`. Once the third
  // completes, its model is the one in use.
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(600)));
  auto client = backend.client();
  const auto fixture = testing::make_conversations(120);
  store(client, "u1", fixture.messages);
  const json older = run_to_end(client, "u1");
  ASSERT_EQ(older["status"], "completed");
  const json current = run_to_end(client, "u1");
  ASSERT_EQ(current["status"], "completed");
  ASSERT_FALSE(testing::chat_reply(client, "u1", "said to the second model").empty());

  // A run still going is refused; unknown runs and other users' runs are not found.
  const json running = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"));
  // The refusal is 409 and names the run, so a caller can tell "wait for this one" from "no such
  // run". Another user's run id gives the same 404 as an unknown id, which does not reveal that
  // the run exists, and an encoded path with dots gets 404 as well.
  auto refused = client.Delete("/v1/users/u1/runs/" + running["job_id"].get<std::string>());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_EQ(json_of(refused)["job_id"], running["job_id"]);
  EXPECT_EQ(client.Delete("/v1/users/u1/runs/0123456789abcdef0123456789abcdef")->status, 404);
  EXPECT_EQ(client.Delete("/v1/users/u2/runs/" + older["job_id"].get<std::string>())->status, 404);
  EXPECT_EQ(client.Delete("/v1/users/u1/runs/..%2F..")->status, 404);
  const auto finished = events_of(client, "u1", running["job_id"]);
  ASSERT_FALSE(finished.empty());
  ASSERT_EQ(finished.back()["status"], "completed");
  ASSERT_FALSE(testing::chat_reply(client, "u1", "said to the third model").empty());

  // An older run goes alone: the model it did not train stays.
  json answer = json_of(client.Delete("/v1/users/u1/runs/" + older["job_id"].get<std::string>()));
  EXPECT_EQ(answer["removed"]["runs"], 1);
  EXPECT_GT(answer["removed"]["events"].get<int64_t>(), 0);
  // The model in use came from the third run, so removing the first one leaves it in place and
  // starts no training. The run's events do go, and the opening still answers.
  EXPECT_EQ(answer["model_removed"], false);
  EXPECT_TRUE(answer["retrain_job_id"].is_null());
  EXPECT_TRUE(read_events(client, "u1", older["job_id"]).empty());
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 200);

  // The run that trained the current model: the model goes and a new run trains on what is stored.
  answer = json_of(client.Delete("/v1/users/u1/runs/" + running["job_id"].get<std::string>()));
  // By now `running` is the finished third run, the one whose model is in use. Deleting it removes
  // that model and starts a retrain.
  EXPECT_EQ(answer["model_removed"], true);
  // What was said to and by its model goes with it; the rest of the conversation stays.
  EXPECT_EQ(answer["removed"]["chat_messages"], 2);
  const json kept = json_of(client.Get("/v1/users/u1/chat/history"))["messages"];
  // The two messages removed are the question to the third model and its reply. The two that stay
  // are the exchange with the second model, so chat is removed by the model it belonged to and not
  // by user.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["text"], "said to the second model");
  ASSERT_TRUE(answer["retrain_job_id"].is_string()) << answer.dump();
  // The stage delay keeps the retrain unfinished at this point, so the old model must already be
  // gone. The same route answers 200 again once the new run has completed.
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 404);
  const auto retrained = events_of(client, "u1", answer["retrain_job_id"]);
  ASSERT_FALSE(retrained.empty());
  EXPECT_EQ(retrained.back()["status"], "completed");
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 200);
  // Deleting a run takes what was derived from the items, not the items themselves.
  EXPECT_EQ(breakdown(client, "u1"),
            (std::map<std::string, int64_t>{{"imessage", fixture.message_items}}));
}

TEST_F(BackendDeletion, RemovingASourceStopsARunThatIsReadingIt) {
  // The long delay leaves the run in progress when the deletion arrives. Both sources were stored
  // before it started, so it had taken in the notes.
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(1500)));
  auto client = backend.client();
  const auto fixture = marked_fixture(kDeletedMarker, 120);
  store(client, "u1", fixture.messages);
  store(client, "u1", fixture.notes);
  const json running = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"));
  const json answer = json_of(client.Delete("/v1/users/u1/sources/text"));
  EXPECT_EQ(answer["removed"]["items"], fixture.note_items);
  ASSERT_TRUE(answer["job_id"].is_string());
  // The interrupted run is not resumed: the deletion starts another with its own id, and that one
  // must complete on the messages alone.
  EXPECT_NE(answer["job_id"], running["job_id"]);
  // The stopped run read the notes' ids, so it went with them.
  EXPECT_TRUE(read_events(client, "u1", running["job_id"]).empty());
  const auto retrained = events_of(client, "u1", answer["job_id"]);
  ASSERT_FALSE(retrained.empty());
  EXPECT_EQ(retrained.back()["status"], "completed");
  EXPECT_TRUE(files_containing(data_.path(), kDeletedMarker).empty());
}

TEST_F(BackendDeletion, DeletingEverythingLeavesOneLineAndNothingElseOfTheUser) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const auto mine = marked_fixture(kDeletedMarker, 120);
  const auto theirs = marked_fixture(kKeptMarker, 40);
  store(client, "u1", mine.messages);
  store(client, "u1", mine.notes);
  store(client, "u2", theirs.notes);
  ASSERT_EQ(run_to_end(client, "u1")["status"], "completed");
  const json prompts = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  ASSERT_FALSE(prompts.empty());
  // One verdict and one chat exchange are added so that the deletion has a row of each kind to
  // count: 1 judgment and 2 chat messages, the question and its reply.
  const json verdict = {{"promptId", prompts[0]["id"]}, {"verdict", "reject"}};
  ASSERT_EQ(client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json")->status,
            201);
  const std::string chat_text = std::string("are the ") + kChatMarker + " lanterns lit?";
  ASSERT_FALSE(testing::chat_reply(client, "u1", chat_text).empty());
  ASSERT_EQ(json_of(client.Get("/v1/users/u1/status"))["chat_messages"], 2);

  auto res = client.Delete("/v1/users/u1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json_of(res);
  EXPECT_EQ(answer["removed"]["items"], mine.message_items + mine.note_items);
  EXPECT_EQ(answer["removed"]["runs"], 1);
  EXPECT_EQ(answer["removed"]["judgments"], 1);
  EXPECT_GE(answer["removed"]["eval_prompts"].get<int64_t>(), 1);
  EXPECT_EQ(answer["removed"]["chat_messages"], 2);

  // The status of a user with nothing stored is still a normal answer with zeros and empty lists,
  // not an error.
  const json status = json_of(client.Get("/v1/users/u1/status"));
  EXPECT_EQ(status["total_items"], 0);
  EXPECT_EQ(status["chat_messages"], 0);
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/chat/history"))["messages"], json::array());
  EXPECT_TRUE(status["raw_source_breakdown"].empty());
  EXPECT_TRUE(status["latest_run"].is_null());
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 404);
  // The user's own audit log lies in this directory and goes with it, which is why the record of
  // the deletion is written to the log at the top of the data directory.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "users" / "u1"));
  EXPECT_EQ(breakdown(client, "u2"), (std::map<std::string, int64_t>{{"text", theirs.note_items}}));
  const std::string raw = database_bytes(data_.path());
  EXPECT_EQ(raw.find(kDeletedMarker), std::string::npos);
  EXPECT_NE(raw.find(kKeptMarker), std::string::npos);
  const std::string reply_text = mine.messages["items"][1]["content"];
  // The three strings cover the three places text came from: the notes, an imported message and
  // the chat.
  for (const std::string& text : {std::string(kDeletedMarker), reply_text, chat_text}) {
    EXPECT_EQ(raw.find(text), std::string::npos) << text;
  }

  // One line in the data directory's own log, and "u1" nowhere else.
  const auto lines = audit_lines(data_.path() / "audit.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action"], "user_deleted");
  EXPECT_EQ(lines[0]["user_id"], "u1");
  EXPECT_TRUE(lines[0]["time"].is_string());
  // The id is searched for with its quotation marks, as JSON writes it, so a longer id that merely
  // contains it would not match.
  EXPECT_EQ(files_containing(data_.path(), "\"u1\""), std::vector<std::string>{"audit.jsonl"});

  EXPECT_EQ(client.Delete("/v1/users/u1")->status, 404);
}

TEST_F(BackendDeletion, AnswersOnlyTheApplicationsOriginsAndValidIds) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  store(client, "u1", testing::make_conversations(20).notes);

  // A browser sends this OPTIONS request before a cross-origin DELETE and goes no further unless
  // the answer lists the method.
  auto preflight = client.Options(
      "/v1/users/u1", {{"Origin", "qnl://localhost"}, {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("DELETE"),
            std::string::npos);

  // "null" is what browsers send for a page without a proper origin, so it must be refused like
  // any foreign one. The refusal carries no allow header, and a request with a foreign Host is
  // refused even though it names no Origin.
  for (const char* path : {"/v1/users/u1", "/v1/users/u1/sources/text"}) {
    for (const char* origin : {"https://evil.example", "null"}) {
      auto refused = client.Delete(path, {{"Origin", origin}});
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403) << path << " " << origin;
      EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
    }
    auto foreign_host = client.Delete(path, {{"Host", "attacker.example"}});
    EXPECT_EQ(foreign_host->status, 403);
  }
  // All five notes are still there, so the refused requests were stopped before they deleted
  // anything.
  EXPECT_EQ(breakdown(client, "u1").at("text"), 5);

  // A malformed user id is a bad request, 400, while a kind with a character that kinds may not
  // contain is simply one that nobody has stored, 404.
  EXPECT_EQ(client.Delete("/v1/users/.hidden")->status, 400);
  EXPECT_EQ(client.Delete("/v1/users/.hidden/sources/text")->status, 400);
  EXPECT_EQ(client.Delete("/v1/users/u1/sources/te%20xt")->status, 404);
  EXPECT_EQ(client.Delete("/v1/users/nobody")->status, 404);

  auto allowed = client.Delete("/v1/users/u1/sources/text", {{"Origin", "qnl://localhost"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200) << allowed->body;
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "qnl://localhost");
  // The notes were the user's single source, so no run follows.
  EXPECT_TRUE(json_of(allowed)["job_id"].is_null());
}

TEST_F(BackendDeletion, KindsThatAPathCannotNameAreRefusedAtIngestAndTheOthersCanBeDeleted) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  // Changes just the kind of an otherwise valid batch, so a refusal can come from nothing but the
  // name.
  auto batch_of = [](const std::string& kind) {
    auto batch = testing::make_conversations(4).notes;
    batch["kind"] = kind;
    return batch;
  };
  // The explicit length 5 keeps the zero byte and the "xt" after it. Built from the literal alone,
  // the string would end at "te", which is a valid kind, and the case would test nothing.
  for (const std::string& kind :
       {std::string("my kind"), std::string("my/kind"), std::string("n\xC3\xB6tes"),
        std::string("te\0xt", 5), std::string("50%"), std::string("a?b"),
        std::string("line\nbreak")}) {
    auto res = client.Post("/v1/users/u1/sources/items", batch_of(kind).dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << kind;
    EXPECT_EQ(json_of(res)["error"], "kind: expected 1 to 64 characters of A-Z a-z 0-9 - _ .")
        << kind;
  }
  // A refused batch must store none of its items.
  EXPECT_TRUE(breakdown(client, "u1").empty());
  // What the host and the pages send is stored and deletable as before.
  for (const std::string& kind :
       {std::string("imessage"), std::string("text"), std::string("document"),
        std::string("email_mbox"), std::string("whatsapp"), std::string("telegram"),
        std::string("Notes.v2-x"), std::string(64, 'k')}) {
    // The list runs up to the limit of 64 characters. Each kind is deleted before the next is
    // stored, so the empty breakdown at the end shows that every name accepted at ingest can also
    // be reached through the path.
    ASSERT_EQ(client.Post("/v1/users/u1/sources/items", batch_of(kind).dump(), "application/json")
                  ->status,
              200)
        << kind;
    auto deleted = client.Delete("/v1/users/u1/sources/" + kind);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << kind << " " << deleted->body;
  }
  EXPECT_TRUE(breakdown(client, "u1").empty());
}

TEST_F(BackendDeletion, ARunStoppedByADeletionSaysSoInItsRecordAndTheAuditLog) {
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(500)));
  auto client = backend.client();
  const auto fixture = marked_fixture(kDeletedMarker, 120);
  store(client, "u1", fixture.messages);
  // The run starts with the messages alone. That is the difference from the test above where the
  // notes are stored first and the stopped run disappears with them.
  const json running = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"));
  // Stored after the run began: the run never read them, so its record stays.
  store(client, "u1", fixture.notes);
  const json answer = json_of(client.Delete("/v1/users/u1/sources/text"));
  ASSERT_TRUE(answer["job_id"].is_string()) << answer.dump();
  const auto events = events_of(client, "u1", running["job_id"]);
  ASSERT_FALSE(events.empty());
  // The deletion ends the run even though it never read the notes, and the reason tells this stop
  // apart from a failure.
  EXPECT_EQ(events.back()["status"], "stopped");
  EXPECT_EQ(events.back()["data"]["reason"], "deletion");
  EXPECT_EQ(events.back()["data"]["message"],
            "stopped: some of this user's data was deleted during the run");
  const auto lines = audit_lines(data_.path() / "users" / "u1" / "audit.jsonl");
  // The log may hold lines about other runs, so both the action and the job id must match. Reading
  // the reason with a default turns a missing field into a failed comparison instead of an
  // exception.
  const auto stopped = std::find_if(lines.begin(), lines.end(), [&](const json& line) {
    return line["action"] == "run_stopped" && line["job_id"] == running["job_id"];
  });
  ASSERT_NE(stopped, lines.end());
  EXPECT_EQ(stopped->value("reason", ""), "deletion");
  EXPECT_EQ(events_of(client, "u1", answer["job_id"]).back()["status"], "completed");
}

TEST_F(BackendDeletion, PromptIdsNeverComeBackAndAVerdictOnADeletedRunsPromptIsNotFound) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  store(client, "u1", testing::make_conversations(120).messages);
  const json first = run_to_end(client, "u1");
  ASSERT_EQ(first["status"], "completed");
  const json shown = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  ASSERT_FALSE(shown.empty());
  // The highest id shown is the mark to beat. If the retrain reused the numbers freed by the
  // deletion, a page still showing the old prompts could send a verdict that lands on a new one.
  int64_t highest = 0;
  for (const auto& prompt : shown) highest = std::max(highest, prompt["id"].get<int64_t>());

  const json deleted =
      json_of(client.Delete("/v1/users/u1/runs/" + first["job_id"].get<std::string>()));
  ASSERT_TRUE(deleted["retrain_job_id"].is_string()) << deleted.dump();
  ASSERT_EQ(events_of(client, "u1", deleted["retrain_job_id"]).back()["status"], "completed");
  const json fresh = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  ASSERT_FALSE(fresh.empty());
  for (const auto& prompt : fresh) EXPECT_GT(prompt["id"].get<int64_t>(), highest);

  // A stale page's verdicts on the deleted run's prompts, as a number and as text.
  for (const json& id : {shown[0]["id"], json(std::to_string(shown[0]["id"].get<int64_t>()))}) {
    const json verdict = {{"promptId", id}, {"verdict", "accept"}};
    auto res = client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << id << " " << res->body;
  }
  const json verdict = {{"promptId", fresh[0]["id"]}, {"verdict", "accept"}};
  EXPECT_EQ(client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json")->status,
            201);
}

// Where a process killed during a source deletion may have stopped: nothing done yet, the erase
// committed with both model files left, or the erase committed and one of the two removed.
TEST_F(BackendDeletion, ADeletionCutShortByAKillIsFinishedAtStartUp) {
  struct Case {
    const char* name;
    bool erased;
    std::vector<const char*> removed_files;
  };
  // In the first case start-up has to erase the items itself. In the others that is done, and what
  // remains is to remove the model files that are left, retrain and write the audit line,
  // whichever of the two files has already gone.
  const std::vector<Case> cases = {
      {"recorded only", false, {}},
      {"erased, model left", true, {}},
      {"erased, record removed", true, {"model.json"}},
      {"erased, model file removed", true, {"ngram_model.safetensors"}},
  };
  const auto fixture = marked_fixture(kDeletedMarker, 120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, because the cases leave the data in different states.
    TempDir data;
    const auto user_dir = data.path() / "users" / "u1";
    {
      // The inner block ends the server before the database is opened directly, so the state built
      // below is not changed by a running backend.
      InProcessBackend backend(data.path());
      auto client = backend.client();
      store(client, "u1", fixture.messages);
      store(client, "u1", fixture.notes);
      ASSERT_EQ(run_to_end(client, "u1")["status"], "completed");
    }
    // The model file contains the deleted text in plain bytes, so a leftover file would be caught
    // by the search at the end of the case.
    ASSERT_NE(file_bytes(user_dir / "ngram_model.safetensors").find(kDeletedMarker),
              std::string::npos)
        << "the check must see the model hold the text";
    {
      // What the killed process had done when it died.
      auto pool = backend::ConnectionPool::open(data.path() / "qnl-backend.sqlite3", 1);
      ASSERT_TRUE(pool);
      backend::EraseStore erase(**pool);
      // The record comes before the erase, as in an interrupted deletion: it is what tells the
      // next start that work is owed, even if no item has been touched yet.
      ASSERT_TRUE(erase.record_pending("u1", backend::DeletionScope::source, "text"));
      if (c.erased) {
        auto erased = erase.erase_kind("u1", "text");
        ASSERT_TRUE(erased);
        ASSERT_EQ(erased->items, static_cast<int64_t>(fixture.note_items));
      }
    }
    for (const char* file : c.removed_files) std::filesystem::remove(user_dir / file);

    // Starting the backend is what finishes the deletion. No delete request is sent, and the first
    // answers must already show the notes gone.
    InProcessBackend restarted(data.path());
    auto client = restarted.client();
    EXPECT_EQ(breakdown(client, "u1"),
              (std::map<std::string, int64_t>{{"imessage", fixture.message_items}}));
    const json status = json_of(client.Get("/v1/users/u1/status"));
    // The latest run has to be the retrain begun at start-up, since the run from before the kill
    // had read the notes.
    const std::string retrain = status["latest_run"]["job_id"];
    EXPECT_EQ(events_of(client, "u1", retrain).back()["status"], "completed");
    EXPECT_TRUE(files_containing(data.path(), kDeletedMarker).empty());
    EXPECT_EQ(client.Delete("/v1/users/u1/sources/text")->status, 404);
    const auto lines = audit_lines(user_dir / "audit.jsonl");
    // The audit line must be written even though the process that began the deletion died before
    // it could, and it names the run started after the restart.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& line) {
      return line["action"] == "source_deleted" && line["retrain_job_id"] == retrain;
    }));
  }
}

// Prompts an older build stored for a run while a deletion removed it, with a verdict on one:
// never judged again, never in the bundle, and gone from the files after a restart.
TEST_F(BackendDeletion, PromptsOfARunThatIsGoneAreNeitherJudgedNorExportedAndGoAtStartUp) {
  const auto fixture = testing::make_conversations(120);
  {
    InProcessBackend backend(data_.path());
    auto client = backend.client();
    store(client, "u1", fixture.messages);
    ASSERT_EQ(run_to_end(client, "u1")["status"], "completed");
  }
  {
    // The rows are written straight to the database under a job id that matches no run. Prompt 900
    // already has a verdict and 901 has none, so the 404 for 901 below comes from the missing run
    // and not from an earlier judgment.
    auto db = backend::Database::open(data_.path() / "qnl-backend.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(std::string("INSERT INTO eval_prompts(id, user_id, job_id, situation, "
                                     "response, created_at) VALUES(900, 'u1', "
                                     "'0123456789abcdef0123456789abcdef', 'the ") +
                         kDeletedMarker + " lanterns', 'yes " + kDeletedMarker +
                         "', '2026-01-01T00:00:00Z'), (901, 'u1', "
                         "'0123456789abcdef0123456789abcdef', 'the " +
                         kDeletedMarker +
                         " pier', 'no', '2026-01-01T00:00:00Z'); INSERT INTO "
                         "eval_judgments(user_id, prompt_id, verdict, reason, created_at) "
                         "VALUES('u1', 900, 'reject', 'too " +
                         kDeletedMarker + "', '2026-01-01T00:00:00Z')"));
  }
  // Confirms that the rows reached the disk before the restart that should remove them.
  ASSERT_NE(database_bytes(data_.path()).find(kDeletedMarker), std::string::npos);
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const json verdict = {{"promptId", 901}, {"verdict", "accept"}};
  EXPECT_EQ(client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json")->status,
            404);
  auto exported = client.Get("/v1/models/u1/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  // The bundle must leave out the prompts as well as the verdict's reason, which carries the
  // marker too.
  for (const auto& [name, content] : testing::bundle_files(exported->body))
    EXPECT_EQ(content.find(kDeletedMarker), std::string::npos) << name;
  EXPECT_TRUE(files_containing(data_.path(), kDeletedMarker).empty());
  // New prompts still get ids never given out.
  const json fresh = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  ASSERT_FALSE(fresh.empty());
  // The rows 900 and 901 have been removed by now, so numbering has to go on from the highest id
  // ever given and not from the highest row still present.
  EXPECT_GT(fresh[0]["id"].get<int64_t>(), 901);
}

// Two deletions sent together during a run, and a run start sent with them: each deletion
// answers its own new run, and nothing derived from the deleted items outlives them.
TEST_F(BackendDeletion, DeletionsAndRunStartsTakeTurns) {
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(150)));
  auto client = backend.client();
  auto mine = marked_fixture(kDeletedMarker, 120);
  // Here the user's own messages carry the marker as well, so text from either deleted source
  // would show up in the final search. The "whatsapp" batch is left unmarked and is what each
  // retrain can still use.
  for (auto& message : mine.messages["items"]) {
    if (message["is_user"])
      message["content"] = message["content"].get<std::string>() + " " + kDeletedMarker;
  }
  auto kept = testing::make_conversations(120, 11).messages;
  kept["kind"] = "whatsapp";
  const auto kept_items = static_cast<int64_t>(kept["items"].size());
  store(client, "u1", mine.messages);
  store(client, "u1", mine.notes);
  store(client, "u1", kept);
  const json running = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"));
  ASSERT_TRUE(running["job_id"].is_string());
  // Each thread writes its own element, and both are read after the joins, so no lock is needed.
  json answers[2];
  std::thread other([&] {
    // A client of its own gives each thread a separate connection, so the requests can overlap
    // instead of queueing behind one another.
    auto own = backend.client();
    answers[1] = json_of(own.Delete("/v1/users/u1/sources/imessage"));
  });
  // The outcome of this start depends on when it arrives, so it is not checked. What matters is
  // that it leaves the deletions and the final state correct.
  std::thread starter([&] {
    auto own = backend.client();
    (void)own.Post("/v1/users/u1/runs", "{}", "application/json");
  });
  answers[0] = json_of(client.Delete("/v1/users/u1/sources/text"));
  other.join();
  starter.join();
  ASSERT_TRUE(answers[0]["job_id"].is_string()) << answers[0].dump();
  ASSERT_TRUE(answers[1]["job_id"].is_string()) << answers[1].dump();
  // Each deletion starts a run of its own, because data remains after either one. The run of the
  // earlier deletion may be stopped by what follows, so just the latest run is required to
  // complete.
  EXPECT_NE(answers[0]["job_id"], answers[1]["job_id"]);
  const json status = json_of(client.Get("/v1/users/u1/status"));
  const json last = events_of(client, "u1", status["latest_run"]["job_id"]).back();
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(breakdown(client, "u1"), (std::map<std::string, int64_t>{{"whatsapp", kept_items}}));
  // Searched after the last run has ended, so a run that had read the old items and wrote its
  // results late would be noticed here.
  EXPECT_TRUE(files_containing(data_.path(), kDeletedMarker).empty());
}

}  // namespace
}  // namespace qnl
