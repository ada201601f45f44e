// The personal model's part of qnl-backend, driven over HTTP (in-process; the restart uses the
// executable): the run's train stage and its events, eval prompts and judgments, the opening
// line, the chat stream and the export bundle; and their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "backend_test_client.h"
#include "bundle_files.h"
#include "conversation_fixture.h"
#include "in_process_backend.h"
#include "support/backend_process.h"
#include "test_support.h"

namespace qnl {
namespace {

using json = nlohmann::json;
using testing::BackendProcess;
using testing::bundle_files;
using testing::InProcessBackend;
using testing::json_of;
using testing::parse_sse;
using testing::read_events;
using testing::TempDir;

// The chunks of a chat stream, as JSON; "[DONE]" as the string "[DONE]".
std::vector<json> chat_chunks(httplib::Client& client, const std::string& user,
                              const std::string& text) {
  auto res = testing::post_chat(client, user, text);
  std::vector<json> chunks;
  // A failed request gives an empty list, which reply_of then reports as too few chunks.
  if (!res || res->status != 200) return chunks;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  for (const auto& message : parse_sse(res->body)) {
    // Wrapping the marker as a JSON string lets it share the vector with the objects. Code that
    // reads a "type" must first check is_object().
    chunks.push_back(message.data == "[DONE]" ? json("[DONE]") : json::parse(message.data));
  }
  return chunks;
}

// The reply text of a chat stream, checking the order of its chunks.
std::string reply_of(const std::vector<json>& chunks) {
  // Six is the shortest complete stream: start, text-start, one text-delta, text-end, finish and
  // "[DONE]".
  EXPECT_GE(chunks.size(), 6u);
  // EXPECT only records a failure and goes on, so this return is what keeps the indexing below
  // within the vector.
  if (chunks.size() < 6) return "";
  EXPECT_EQ(chunks[0]["type"], "start");
  EXPECT_EQ(chunks[1]["type"], "text-start");
  std::string text;
  size_t i = 2;
  // The is_object() test comes before the key lookup, because looking up "type" in the "[DONE]"
  // string would throw.
  for (; i < chunks.size() && chunks[i].is_object() && chunks[i]["type"] == "text-delta"; ++i) {
    // Each piece must carry the id that text-start opened, which ties it to the same text part.
    EXPECT_EQ(chunks[i]["id"], chunks[1]["id"]);
    text += chunks[i]["delta"].get<std::string>();
  }
  EXPECT_GT(i, 2u) << "no text-delta";
  // The loop leaves `i` at the first chunk that is not a delta. In a six-chunk stream that is 3,
  // so text-end is at 3, finish at 4 and "[DONE]" at 5.
  EXPECT_EQ(chunks[i]["type"], "text-end");
  EXPECT_EQ(chunks[i + 1]["type"], "finish");
  EXPECT_EQ(chunks.back(), "[DONE]");
  return text;
}

// Each test gets a fresh data directory and shares `train`, which takes a user from no data to a
// finished run.
class BackendModel : public ::testing::Test {
 protected:
  // Stores the fixture for `user`, runs it to the end and returns its events.
  std::vector<json> train(httplib::Client& client, const std::string& user,
                          const testing::ConversationFixture& f) {
    EXPECT_EQ(
        client.Post("/v1/users/" + user + "/sources/items", f.messages.dump(), "application/json")
            ->status,
        200);
    // Notes go in a request of their own, and only when the fixture has some. The export test
    // relies on both requests, as it expects two sources in the manifest.
    if (!f.notes["items"].empty()) {
      EXPECT_EQ(
          client.Post("/v1/users/" + user + "/sources/items", f.notes.dump(), "application/json")
              ->status,
          200);
    }
    const std::string job =
        json_of(client.Post("/v1/users/" + user + "/runs", "{}", "application/json"))["job_id"];
    std::vector<json> events;
    // The end marker is dropped, so the last event returned is the one with the run's final
    // status, which callers read with back().
    for (const auto& message : read_events(client, user, job)) {
      if (message.data != "[DONE]") events.push_back(json::parse(message.data));
    }
    return events;
  }

  TempDir data_;
};

// Follows one user through the whole path. The order matters: the judgments need the prompts, the
// length limit on chat needs the "too long" judgment, and the report in the bundle needs all three
// judgments.
TEST_F(BackendModel, TrainsWithAFallingCurveThenEvaluatesGreetsChatsAndExports) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const auto fixture = testing::make_conversations(160);
  const auto events = train(client, "u1", fixture);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "job_finished");
  ASSERT_EQ(events.back()["status"], "completed") << events.back().dump();

  // Starts at -1 so that a missing mlx_train_starting event fails the check that follows the loop.
  int64_t iters = -1;
  std::vector<double> train_losses, val_losses;
  bool completed = false;
  for (const auto& event : events) {
    if (event["stage"] != "train") continue;
    if (event["event"] == "mlx_train_starting") iters = event["data"]["iters"];
    if (event["event"] == "mlx_step") {
      // Compared before the loss is stored, so the first step must be 1 and each later one must
      // follow without a gap.
      EXPECT_EQ(event["data"]["step"], static_cast<int64_t>(train_losses.size() + 1));
      train_losses.push_back(event["data"]["train_loss"]);
      // In this engine's events each step must have a validation loss, since converting a null to
      // double would throw.
      val_losses.push_back(event["data"]["val_loss"]);
    }
    if (event["event"] == "mlx_train_completed") {
      completed = true;
      // Also requires that steps were reported before the completion event, and protects the
      // back() call below.
      ASSERT_FALSE(train_losses.empty());
      EXPECT_DOUBLE_EQ(event["data"]["train_loss"].get<double>(), train_losses.back());
    }
  }
  ASSERT_GT(iters, 1);
  EXPECT_EQ(static_cast<int64_t>(train_losses.size()), iters);
  EXPECT_TRUE(completed);
  for (double loss : val_losses) EXPECT_TRUE(std::isfinite(loss) && loss > 0);
  // The training loss must fall by more than a fifth: from 5.0 it has to end below 4.0. The
  // validation loss only has to end lower than it began.
  EXPECT_LT(train_losses.back(), train_losses.front() * 0.8);
  EXPECT_LT(val_losses.back(), val_losses.front());

  // Eval: held-out situations that the friends really sent, answered by the model.
  std::set<std::string> asked;
  for (const auto& item : fixture.messages["items"]) {
    if (!item["is_user"].get<bool>()) asked.insert(item["content"]);
  }
  const json prompts = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  // The verdicts below use prompts 0, 1 and 2, so at least three are needed.
  ASSERT_GE(prompts.size(), 3u) << prompts.dump();
  for (const auto& prompt : prompts) {
    EXPECT_TRUE(asked.contains(prompt["situation"])) << prompt.dump();
    EXPECT_FALSE(prompt["response"].get<std::string>().empty());
  }
  // The three verdicts also cover the accepted forms of the body: promptId as a number or as its
  // decimal string, with or without a reason, and an edit without the edited text.
  const std::vector<json> verdicts = {
      {{"promptId", prompts[0]["id"]}, {"verdict", "accept"}},
      {{"promptId", std::to_string(prompts[1]["id"].get<int64_t>())},
       {"verdict", "reject"},
       {"reason", "too long"}},
      {{"promptId", prompts[2]["id"]}, {"verdict", "edit"}},
  };
  for (const auto& verdict : verdicts) {
    auto res = client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201) << res->body;
  }

  const json opening = json_of(client.Get("/v1/users/u1/first-meeting/opening"));
  ASSERT_TRUE(opening["line"].is_string()) << opening.dump();
  EXPECT_FALSE(opening["line"].get<std::string>().empty());

  // Chat: word by word, in the user's own words, no longer than "too long" asked.
  std::set<std::string> user_words;
  // A copy of the message items, from both sides of the conversations, to which the notes are
  // added. Together they are the vocabulary a reply may draw on.
  json writing = fixture.messages["items"];
  writing.insert(writing.end(), fixture.notes["items"].begin(), fixture.notes["items"].end());
  for (const auto& item : writing) {
    std::istringstream words(item["content"].get<std::string>());
    for (std::string w; words >> w;) user_words.insert(w);
  }
  // The response that was rejected as "too long" sets the limit for the replies below.
  const std::string judged = prompts[1]["response"];
  // Words are counted as spaces plus one: "see you at eight" has three spaces and so four words.
  const size_t judged_words = std::count(judged.begin(), judged.end(), ' ') + 1;
  // Replies may differ from one request to the next, so the checks run on three of them.
  for (int i = 0; i < 3; ++i) {
    const auto chunks = chat_chunks(client, "u1", "want to get pizza tonight?");
    const std::string reply = reply_of(chunks);
    EXPECT_FALSE(reply.empty());
    EXPECT_LE(static_cast<size_t>(std::count(reply.begin(), reply.end(), ' ') + 1), judged_words)
        << reply;
    std::istringstream words(reply);
    for (std::string w; words >> w;) {
      // Cuts the word at its first punctuation mark, so "pizza!" becomes "pizza" and "..." becomes
      // empty and is skipped. A word without such a mark stays whole, because substr takes npos as
      // "to the end".
      const std::string bare = w.substr(0, w.find_first_of("!?.:,)"));
      if (bare.empty()) continue;
      // A match inside a longer word is enough, so "pizza" is found in a stored "pizza?" although
      // those words keep their punctuation.
      EXPECT_TRUE(
          std::any_of(user_words.begin(), user_words.end(),
                      [&](const std::string& u) { return u.find(bare) != std::string::npos; }))
          << w << " in " << reply;
    }
  }

  // Export: the five files, counts as ingested, judgments in the report.
  auto exported = client.Get("/v1/models/u1/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/zip");
  EXPECT_NE(exported->get_header_value("Content-Disposition").find("personal_model_bundle.zip"),
            std::string::npos);
  const auto files = bundle_files(exported->body);
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  // The n-gram model file stands where a LoRA bundle has its adapter directory. The sets are
  // compared whole, so an extra file fails too.
  EXPECT_EQ(names, (std::set<std::string>{"ngram_model.safetensors", "audit.log", "eval_report.md",
                                          "manifest.toml", "README.txt", "style_profile.json"}));
  const std::string& tensors = files.at("ngram_model.safetensors");
  // A safetensors file begins with an 8-byte header length, so anything shorter could not be read
  // below.
  ASSERT_GT(tensors.size(), 8u);
  uint64_t header = 0;
  // Builds the little-endian length from the last byte down to the first. The bytes 10 01 followed
  // by six zeros give 0x01 and then 0x0110, which is 272. Without the cast to unsigned char, a
  // byte of 0x80 or more could be sign-extended and spoil the result.
  for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<unsigned char>(tensors[i]);
  // The header has to end inside the file with tensor data after it, which also keeps the substr
  // below meaningful.
  ASSERT_LT(8 + header, tensors.size());
  EXPECT_TRUE(json::parse(tensors.substr(8, header)).contains("ngram.counts"));
  const std::string& manifest = files.at("manifest.toml");
  // The search covers three lines at once, which ties the item count to its source: the number
  // alone could match somewhere else in the manifest.
  EXPECT_NE(manifest.find("[[sources]]\nkind = \"imessage\"\nitems = " +
                          std::to_string(fixture.message_items)),
            std::string::npos)
      << manifest;
  EXPECT_NE(
      manifest.find("[[sources]]\nkind = \"text\"\nitems = " + std::to_string(fixture.note_items)),
      std::string::npos);
  // The total has to be the sum of both sources, so an item lost or counted twice on the way in
  // would show.
  EXPECT_NE(
      manifest.find("items_read = " + std::to_string(fixture.message_items + fixture.note_items)),
      std::string::npos);
  EXPECT_NE(manifest.find("[model.hyperparameters]"), std::string::npos);
  EXPECT_TRUE(json::parse(files.at("style_profile.json")).is_object());
  const std::string& report = files.at("eval_report.md");
  // One judgment for each verdict posted above, and the reason given with the rejection must
  // appear as well.
  EXPECT_NE(report.find("3 judgments"), std::string::npos) << report;
  EXPECT_NE(report.find("too long"), std::string::npos);
  EXPECT_NE(report.find("ranked-candidates-1"), std::string::npos) << report;
  // The searches above look at the text only. Parsing it shows that the manifest is valid TOML and
  // gives access to the nested values.
  const json toml = testing::parsed_toml(manifest);
  ASSERT_TRUE(toml.is_object()) << toml.dump() << "\n" << manifest;
  EXPECT_EQ(toml["model"]["engine"], "ngram");
  EXPECT_EQ(toml["model"]["reply_choice"]["name"], "ranked-candidates-1");
  EXPECT_EQ(toml["sources"].size(), 2u);
  // The manifest's list has as many entries as the archive has files, the manifest itself
  // included.
  EXPECT_EQ(toml["bundle"]["files"].size(), names.size());
  const std::string& audit = files.at("audit.log");
  // The quotes are part of the search, so the word has to stand as a complete string and not
  // inside a longer one.
  EXPECT_NE(audit.find("\"trained\""), std::string::npos);
  EXPECT_NE(audit.find("\"judged\""), std::string::npos);
}

// Runs a table of requests for a user with no data and checks that each refusal has the right
// status and a JSON body whose error starts as expected.
TEST_F(BackendModel, AnswersClearErrorsWithoutAModelAndForBadBodies) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  // A well-formed chat body, so that the chat row can only be refused for the missing model.
  const std::string chat_body =
      R"({"id":"c","messages":[{"id":"m","role":"user","parts":[{"type":"text","text":"hi"}]}],"trigger":"submit-message"})";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // the start of the error text
  };
  // The user has no model in any of these rows, yet malformed bodies get 400 and not 404, so the
  // body is checked before the model is looked up. The expected prefix names the field at fault,
  // and an empty one accepts any text.
  const std::vector<Case> no_model = {
      {"eval prompts", "GET", "/v1/users/new/eval/prompts", "", 404, "no model has been trained"},
      {"opening", "GET", "/v1/users/new/first-meeting/opening", "", 404,
       "no model has been trained"},
      {"chat", "POST", "/v1/users/new/chat", chat_body, 404, "no model has been trained"},
      {"export", "GET", "/v1/models/new/export", "", 404, "no model has been trained"},
      {"judgment of a prompt never shown", "POST", "/v1/users/new/eval/judgments",
       R"({"promptId":1,"verdict":"accept"})", 404, "promptId:"},
      {"judgment not JSON", "POST", "/v1/users/new/eval/judgments", "that's me", 400, "body:"},
      {"judgment an array", "POST", "/v1/users/new/eval/judgments", "[]", 400, "body:"},
      {"judgment without promptId", "POST", "/v1/users/new/eval/judgments",
       R"({"verdict":"accept"})", 400, "promptId:"},
      {"promptId an object", "POST", "/v1/users/new/eval/judgments",
       R"({"promptId":{},"verdict":"accept"})", 400, "promptId:"},
      {"unknown verdict", "POST", "/v1/users/new/eval/judgments",
       R"({"promptId":1,"verdict":"maybe"})", 400, "verdict:"},
      {"reason a number", "POST", "/v1/users/new/eval/judgments",
       R"({"promptId":1,"verdict":"reject","reason":3})", 400, "reason:"},
      {"chat not JSON", "POST", "/v1/users/new/chat", "hello", 400, "body:"},
      {"chat without messages", "POST", "/v1/users/new/chat", R"({"id":"c","messages":[]})", 400,
       "messages:"},
      {"chat ending with the model", "POST", "/v1/users/new/chat",
       R"({"messages":[{"id":"m","role":"assistant","parts":[{"type":"text","text":"hi"}]}]})", 400,
       "messages[0].role"},
      {"chat with only spaces", "POST", "/v1/users/new/chat",
       R"({"messages":[{"id":"m","role":"user","parts":[{"type":"text","text":"  "}]}]})", 400,
       "messages[0]:"},
      {"bad user id", "GET", "/v1/models/a'b/export", "", 400, ""},
  };
  for (const auto& c : no_model) {
    // Anything other than "GET" in the table is sent as a POST.
    auto res =
        c.method == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    const json body = json_of(res);
    // The && tests for an object first, so "error" is only looked up where a key lookup is valid.
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << res->body;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << body;
  }
}

// Follows one edited answer from the judgment through the audit log into the next model's replies,
// after a set of edits that must be refused.
TEST_F(BackendModel, AnEditedResponseIsCheckedStoredTrainedOnAndPreferredAfterTheNextRun) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  ASSERT_EQ(train(client, "u1", testing::make_conversations(160)).back()["status"], "completed");
  const json prompts = json_of(client.Get("/v1/users/u1/eval/prompts"))["prompts"];
  ASSERT_FALSE(prompts.empty());
  // Kept as JSON so that it goes back into the bodies with the type the service gave it.
  const json id = prompts[0]["id"];
  const std::string situation = prompts[0]["situation"];
  // The chat check at the end compares whole replies with this sentence, so a reply that only
  // resembles it does not count.
  const std::string edited = "oh nice, count me in, bringing the marzipenko";

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;
  };
  // All of these name a real prompt and must still be refused, each with a message about its own
  // fault. None may be stored, since the audit check below expects exactly one edited example.
  const std::vector<Case> refused = {
      {"not a string", json{{"promptId", id}, {"verdict", "edit"}, {"edited", 5}}.dump(), 400,
       "edited: expected a string"},
      {"with another verdict",
       json{{"promptId", id}, {"verdict", "accept"}, {"edited", "hi"}}.dump(), 400,
       "edited: only with"},
      {"too long",
       json{{"promptId", id}, {"verdict", "edit"}, {"edited", std::string(5000, 'a')}}.dump(), 400,
       "edited: longer than"},
      {"blank", json{{"promptId", id}, {"verdict", "edit"}, {"edited", " \n "}}.dump(), 400,
       "edited: no text"},
      {"not UTF-8", R"({"promptId":)" + id.dump() + R"(,"verdict":"edit","edited":"caf\xe9"})", 400,
       ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/v1/users/u1/eval/judgments", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // An empty expected message is found in any body, so that row tests the status alone.
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
  }
  // The judgment's body as before, the user's version beside it.
  const json verdict = {
      {"promptId", id}, {"verdict", "edit"}, {"reason", nullptr}, {"edited", edited}};
  auto res = client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;

  const std::string job =
      json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
  // The events are not needed, but reading them to the end waits for the run, so the audit file
  // and the new model are ready for what follows.
  read_events(client, "u1", job);
  std::ifstream audit(data_.path() / "users" / "u1" / "audit.jsonl");
  json trained;
  for (std::string line; std::getline(audit, line);) {
    const json entry = json::parse(line);
    // Later entries overwrite earlier ones, so the last training is what remains. The job id check
    // below then confirms that it belongs to the second run and not to the first.
    if (entry["action"] == "trained") trained = entry;
  }
  ASSERT_TRUE(trained.is_object());
  EXPECT_EQ(trained["job_id"], job) << trained.dump();
  EXPECT_EQ(trained["edited_examples"], 1) << trained.dump();

  // For that situation the user's own version is what the new model answers, most times.
  int own = 0;
  // The comparison adds 1 for an exact match and 0 otherwise. Six of eight is enough, which leaves
  // room for replies that are chosen differently.
  for (int i = 0; i < 8; ++i) own += reply_of(chat_chunks(client, "u1", situation)) == edited;
  EXPECT_GE(own, 6);
}

// Forty conversations are enough to train on and one is not. The failing run belongs to a second
// user, so the test also shows that users are kept apart.
TEST_F(BackendModel, ARunWithTooLittleWritingFailsWithAReasonAndKeepsThePreviousModel) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const auto first = train(client, "u1", testing::make_conversations(40));
  ASSERT_EQ(first.back()["status"], "completed");
  const std::string before = client.Get("/v1/models/u1/export")->body;
  ASSERT_FALSE(before.empty());

  auto second = train(client, "u2", testing::make_conversations(1));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back()["status"], "failed");
  // The final event names the stage that failed, which shows that the run got as far as training
  // before it gave up.
  EXPECT_EQ(second.back()["data"]["stage"], "train") << second.back().dump();
  EXPECT_NE(second.back()["data"]["reason"].get<std::string>().find("training"), std::string::npos);
  // A first run that fails leaves no model, so the opening line is refused with 404.
  EXPECT_EQ(client.Get("/v1/users/u2/first-meeting/opening")->status, 404);
  // Another user's failure leaves u1's model alone.
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 200);
}

// Uses the executable instead of the in-process service, so the second process has nothing in
// memory from the first and must load the model from the data directory.
TEST_F(BackendModel, TheModelSurvivesARestart) {
  std::string line;
  {
    // The block ends the first process before the second starts on the same directory.
    BackendProcess backend(data_.path());
    auto client = backend.client();
    ASSERT_EQ(train(client, "u1", testing::make_conversations(40)).back()["status"], "completed");
  }
  BackendProcess restarted(data_.path());
  auto client = restarted.client();
  EXPECT_EQ(client.Get("/v1/users/u1/first-meeting/opening")->status, 200);
  // reply_of also checks the order of the chunks, so this covers the whole chat stream after the
  // restart and not just its text.
  EXPECT_FALSE(reply_of(chat_chunks(client, "u1", "how was the trip?")).empty());
}

}  // namespace
}  // namespace qnl
