// The chat layout the models were tuned on, and that its markers become single tokens.
#include <gtest/gtest.h>

#include <vector>

#include "text/chat_template.h"
#include "text/tokenizer.h"

namespace qnl::lm {
namespace {

TEST(ChatTemplateTest, RendersTurnsInTheModelsLayout) {
  // Built from default_system_line, so rewording that line does not break the cases that start
  // with it.
  const std::string system =
      "<|im_start|>system\n" + std::string(default_system_line()) + "<|im_end|>\n";
  struct Case {
    const char* name;
    std::vector<ChatTurn> turns;
    bool generation_prompt;
    std::string expected;
  };
  // The layout is compared to the byte. With the generation prompt the text ends in an open
  // assistant turn, without an end marker, for the model to continue; without turns the system
  // turn still appears.
  const Case cases[] = {
      {"no turns", {}, false, system},
      {"one user turn with the prompt",
       {{"user", "what are you up to?"}},
       true,
       system + "<|im_start|>user\nwhat are you up to?<|im_end|>\n<|im_start|>assistant\n"},
      {"a pair for training",
       {{"user", "dinner?"}, {"assistant", "pasta x"}},
       false,
       system + "<|im_start|>user\ndinner?<|im_end|>\n<|im_start|>assistant\npasta x<|im_end|>\n"},
      {"a system turn of the caller's replaces ours",
       {{"system", "Be brief."}, {"user", "hi"}},
       true,
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"content with newlines stays as it is",
       {{"user", "a\n\nb"}},
       false,
       system + "<|im_start|>user\na\n\nb<|im_end|>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_chat(c.turns, c.generation_prompt), c.expected) << c.name;
  }
}

TEST(ChatTemplateTest, SystemLineIsOursAndShort) {
  EXPECT_FALSE(default_system_line().empty());
  EXPECT_LT(default_system_line().size(), 120u);
  // A line break here would split the system turn's content over several lines.
  EXPECT_EQ(default_system_line().find('\n'), std::string_view::npos);
}

TEST(ChatTemplateTest, MarkersEncodeAsTheirSpecialTokens) {
  auto tokenizer =
      Tokenizer::load(std::string(QNL_LM_TEXT_FIXTURES) + "/smollm2-135m-instruct.tokenizer.json");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  // The caller's own system turn keeps the default line out, so the marker counts below depend on
  // these two turns alone.
  const std::vector<ChatTurn> turns = {{"system", "s"}, {"user", "u"}};
  const auto ids = tokenizer->encode(render_chat(turns, true));
  const int32_t start = *tokenizer->token_id("<|im_start|>");
  const int32_t end = *tokenizer->token_id("<|im_end|>");
  // One start each for system, user and the open assistant turn. That last one has no end marker,
  // hence only two ends.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), start), 3);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), end), 2);
  EXPECT_EQ(ids.front(), start);
  // Decoding must keep the special markers for the text to come back whole.
  EXPECT_EQ(tokenizer->decode(ids), render_chat(turns, true));
}

}  // namespace
}  // namespace qnl::lm
