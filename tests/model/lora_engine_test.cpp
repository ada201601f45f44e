// The language-model engine from a scripted serve program: a reply is the best-ranked of the
// drawn and given candidates, never a rejected or stuck one, cut to its last whole sentence and
// in the person's case; an opening line cut off by the cap streams only whole sentences.
#include <gtest/gtest.h>

#include "model/engine.h"
#include "model_fixtures.h"

namespace qnl::model {
namespace {

std::shared_ptr<LmServer> scripted_server() {
  auto server = LmServer::start(
      LmSetup{std::filesystem::path(QNL_MODEL_FIXTURES) / "scripted_serve.py", "unused"}, "base",
      "adapter");
  EXPECT_TRUE(server) << server.error().message;
  return server ? std::move(server).value() : nullptr;
}

struct Replied {
  std::string reply;
  std::string streamed;
};

Replied ask(const ReplyEngine& engine, const std::string& situation, size_t max_words = 40,
            const Feedback* feedback = nullptr) {
  ReplyRequest request;
  request.situation = situation;
  request.max_words = max_words;
  request.feedback = feedback;
  Replied out;
  auto reply = engine.reply(request, [&](std::string_view piece) {
    out.streamed += piece;
    return true;
  });
  EXPECT_TRUE(reply) << situation << ": " << reply.error().message;
  if (reply) out.reply = *reply;
  return out;
}

TEST(LoraEngine, RanksTheCandidatesAndGivesTheBestWholeAndInThePersonsCase) {
  const auto engine = lora_engine(scripted_server(), ReplyStyle{12, true});
  Feedback feedback;
  feedback.rejected = {{"rejected", "Nope."}, {"all rejected once", "nope."}};
  const struct {
    const char* situation;
    std::string reply;
  } cases[] = {
      {"pick the likeliest", "sure, at six."},  // the stuck one scores higher but is passed over
      {"rejected", "maybe later."},             // the best is rejected: the next one
      {"all rejected once", "fine then."},      // every candidate rejected: drawn again
  };
  for (const auto& c : cases) {
    const Replied replied = ask(*engine, c.situation, 40, &feedback);
    EXPECT_EQ(replied.reply, c.reply) << c.situation;
    EXPECT_EQ(replied.streamed, c.reply) << c.situation;
  }
}

TEST(LoraEngine, TheNgramModelsRepliesCompeteWithTheDrawnOnes) {
  auto trained = testing::train_fixture("casual_user.tsv");
  const auto ngram = std::make_shared<const Model>(std::move(trained.model));
  const auto engine = lora_engine(scripted_server(), ReplyStyle{}, ngram);
  const Replied replied = ask(*engine, "want to get dinner this week");
  EXPECT_NE(replied.reply, "no idea");  // the drawn one scores lower than the n-gram model's
  EXPECT_FALSE(replied.reply.empty());
  EXPECT_EQ(replied.streamed, replied.reply);
}

TEST(LoraEngine, AReplyGivenToOneMessageIsNotGivenToAnother) {
  const auto memory = std::make_shared<ReplyMemory>();
  const auto engine = lora_engine(scripted_server(), ReplyStyle{12, true}, nullptr, memory);
  EXPECT_EQ(ask(*engine, "pick the likeliest").reply, "sure, at six.");
  EXPECT_EQ(ask(*engine, "pick the likeliest, asked otherwise").reply, "maybe");
  EXPECT_EQ(ask(*engine, "pick the likeliest").reply, "sure, at six.");  // the same message may
}

TEST(LoraEngine, AnOpeningLineCutOffByTheCapEndsWithItsLastWholeSentence) {
  const auto engine = lora_engine(scripted_server(), ReplyStyle{12, true});
  // Four words allow 16 tokens: the whole line is near the cap, so only sentences go out.
  const Replied replied = ask(*engine, "", 4);
  EXPECT_EQ(replied.reply, "hey there.");
  EXPECT_EQ(replied.streamed, "hey there.");
}

}  // namespace
}  // namespace qnl::model
