// The kept conversation: the chat turn's store of a streamed reply (finished or cut), and over
// HTTP the history route, the status count, the export option and a retrain that keeps it.
#include <gtest/gtest.h>

#include <set>

#include "backend_test_client.h"
#include "bundle_files.h"
#include "conversation_fixture.h"
#include "in_process_backend.h"
#include "runs/chat_history.h"
#include "runs/service_context.h"
#include "test_support.h"

namespace qnl {
namespace {

using json = nlohmann::json;
using testing::InProcessBackend;
using testing::json_of;
using testing::TempDir;

// nlohmann::json dumps object keys in alphabetical order, not as written, so a text delta starts
// with its delta key. The blank line at the end closes the event.
std::string event(const json& value) { return "data: " + value.dump() + "\n\n"; }

// Works on the service context directly, without a server, so a test chooses which bytes a turn is
// fed and when it is dropped. Run job-1 must exist first, because a turn for a run that is not
// stored keeps nothing.
class ChatTurnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::ServiceOptions options;
    options.data_dir = data_.path();
    auto context = backend::open_service_context(options);
    ASSERT_TRUE(context) << context.error().message;
    context_ = std::move(context).value();
    ASSERT_TRUE(context_->runs->create("u1", "job-1", {}, 0));
  }

  // No test here stores more than seven messages, so the limit of 100 cuts nothing off. A failed
  // read is reported and gives an empty list.
  std::vector<backend::StoredChatMessage> history() {
    auto messages = context_->chats->history("u1", 100);
    EXPECT_TRUE(messages);
    return messages ? *messages : std::vector<backend::StoredChatMessage>{};
  }

  TempDir data_;
  std::unique_ptr<backend::ServiceContext> context_;
};

TEST_F(ChatTurnStore, StoresTheReplyAsStreamedInPiecesOfAnySizeAndMarksACutOne) {
  // The é takes two bytes in UTF-8, so feeding one byte at a time splits a character as well as
  // the lines and events around it.
  const std::string stream = event({{"type", "start"}, {"messageId", "m"}}) +
                             event({{"type", "text-start"}, {"id", "t"}}) +
                             event({{"type", "text-delta"}, {"id", "t"}, {"delta", "héllo"}}) +
                             event({{"type", "text-delta"}, {"id", "t"}, {"delta", " there"}}) +
                             event({{"type", "text-end"}, {"id", "t"}}) +
                             event({{"type", "finish"}, {"finishReason", "stop"}}) +
                             "data: [DONE]\n\n";
  struct Case {
    const char* name;
    size_t piece;       // bytes fed at a time
    size_t sent;        // bytes of the stream that reached the peer
    std::string reply;  // stored, empty for none
    bool cut;
  };
  // Finds the second delta by its first key, which is delta because of the sorted dump. Cutting
  // here leaves the first delta's event complete and nothing of the second.
  const size_t before_second = stream.find("data: {\"delta\":\" there\"");
  ASSERT_NE(before_second, std::string::npos);
  // The last case stops at byte 20, inside the very first event, so no text delta has arrived and
  // only the question is stored.
  const std::vector<Case> cases = {
      {"whole, at once", stream.size(), stream.size(), "héllo there", false},
      {"whole, a byte at a time", 1, stream.size(), "héllo there", false},
      {"cut after the first word", 7, before_second, "héllo", true},
      {"cut before any word", 5, 20, "", true},
  };
  // All cases write to the same store, so the expected total grows from case to case: 2, 4, 6,
  // then 7.
  int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block destroys the turn before history() is read. The whole streams get no
      // end_stream() either, yet must not be marked as cut, so the fed bytes alone have to show
      // that the reply finished.
      auto turn = backend::ChatTurn::begin(*context_, "u1", "job-1", "how are you?");
      for (size_t at = 0; at < c.sent; at += c.piece) {
        // min() shortens the last piece when c.sent is not a multiple of the piece size; otherwise
        // a cut case would be fed bytes from beyond its cut.
        turn->feed(std::string_view(stream).substr(at, std::min(c.piece, c.sent - at)));
      }
      // The connection goes: the turn is dropped without end_stream().
    }
    const auto messages = history();
    stored += c.reply.empty() ? 1 : 2;
    ASSERT_EQ(static_cast<int64_t>(messages.size()), stored);
    const auto& last = messages.back();
    if (c.reply.empty()) {
      EXPECT_EQ(last.role, "user");
      continue;
    }
    EXPECT_EQ(messages[messages.size() - 2].text, "how are you?");
    EXPECT_EQ(last.role, "assistant");
    EXPECT_EQ(last.text, c.reply);
    EXPECT_EQ(last.cut, c.cut);
    EXPECT_EQ(last.job_id, "job-1");
  }
}

TEST_F(ChatTurnStore, NothingIsKeptForARunThatIsNoLongerStored) {
  // The reply is complete and end_stream() is called, so only the missing run explains the empty
  // history. Even the user's question is left out.
  auto turn = backend::ChatTurn::begin(*context_, "u1", "job-gone", "anyone there?");
  turn->feed(event({{"type", "text-delta"}, {"delta", "yes"}}) + "data: [DONE]\n\n");
  turn->end_stream();
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(*context_->chats->count("u1"), 0);
}

class ChatHistoryRoutes : public ::testing::Test {
 protected:
  // Runs a training to the end; returns its job id.
  std::string run_to_end(httplib::Client& client, const std::string& user) {
    // An answer without job_id gives null, which does not convert to a string, so the call throws
    // instead of going on with an empty id.
    std::string job =
        json_of(client.Post("/v1/users/" + user + "/runs", "{}", "application/json"))["job_id"];
    testing::read_events(client, user, job);
    return job;
  }

  TempDir data_;
};

TEST_F(ChatHistoryRoutes, KeepsTheConversationAcrossARetrainCountsAndExportsItOnRequest) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/chat/history"))["messages"], json::array());
  const auto fixture = testing::make_conversations(60);
  ASSERT_EQ(client.Post("/v1/users/u1/sources/items", fixture.messages.dump(), "application/json")
                ->status,
            200);
  const std::string first = run_to_end(client, "u1");
  const std::string reply = testing::chat_reply(client, "u1", "want to get pizza tonight?");
  ASSERT_FALSE(reply.empty());
  const std::string second = run_to_end(client, "u1");
  ASSERT_NE(first, second);
  const std::string later = testing::chat_reply(client, "u1", "and tomorrow?");
  ASSERT_FALSE(later.empty());

  const json messages = json_of(client.Get("/v1/users/u1/chat/history"))["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  // Oldest first. The first two keep the first run's id after the retrain, which shows that they
  // were neither dropped nor moved to the new run.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"user", "want to get pizza tonight?", first},
      {"assistant", reply, first},
      {"user", "and tomorrow?", second},
      {"assistant", later, second}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [role, text, job] = expected[i];
    EXPECT_EQ(messages[i]["role"], role);
    EXPECT_EQ(messages[i]["text"], text);
    EXPECT_EQ(messages[i]["job_id"], job);
    EXPECT_EQ(messages[i]["cut"], false);
    EXPECT_TRUE(messages[i]["created_at"].is_string());
    EXPECT_TRUE(messages[i]["model_trained_at"].is_string());
  }
  const json status = json_of(client.Get("/v1/users/u1/status"));
  EXPECT_EQ(status["chat_messages"], 4);
  EXPECT_TRUE(status.contains("total_items") && status.contains("latest_run"));
  EXPECT_EQ(json_of(client.Get("/v1/users/u2/status"))["chat_messages"], 0);

  // The bundle holds the conversation only when asked.
  const auto plain = testing::bundle_files(client.Get("/v1/models/u1/export")->body);
  EXPECT_FALSE(plain.contains("chat_history.jsonl"));
  const auto with_chat =
      testing::bundle_files(client.Get("/v1/models/u1/export?include_chat=1")->body);
  ASSERT_TRUE(with_chat.contains("chat_history.jsonl"));
  // One JSON object per line, in the same order as the history: index 1 is the first reply and
  // index 3 the reply after the second run.
  std::istringstream lines(with_chat.at("chat_history.jsonl"));
  std::vector<json> exported;
  for (std::string line; std::getline(lines, line);) exported.push_back(json::parse(line));
  ASSERT_EQ(exported.size(), 4u);
  EXPECT_EQ(exported[1]["text"], reply);
  EXPECT_EQ(exported[3]["job_id"], second);
}

}  // namespace
}  // namespace qnl
