/*
 * Checks how a model's config.json becomes the sizes the engine works with, and which configs are
 * turned away. The refusals start from the good fixture config, change one key and parse the
 * result from text, so no files are written.
 */
#include "engine/model_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qnl::lm {
namespace {

nlohmann::json tiny_config() {
  auto text = read_text_file(QNL_LM_FIXTURES "/tiny-llama/config.json");
  EXPECT_TRUE(text);
  return nlohmann::json::parse(*text);
}

TEST(ModelConfig, ReadsTheLlamaShape) {
  auto config = read_model_config(QNL_LM_FIXTURES "/tiny-llama");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->hidden_size, 64);
  EXPECT_EQ(config->num_heads, 4);
  EXPECT_EQ(config->num_kv_heads, 2);
  // The width of a head is the hidden size shared among the heads: 64 / 4 = 16.
  EXPECT_EQ(config->head_dim, 16);
  EXPECT_EQ(config->num_layers, 2);
  EXPECT_EQ(config->vocab_size, 320);
  EXPECT_DOUBLE_EQ(config->rope_theta, 100000.0);
  EXPECT_TRUE(config->tie_word_embeddings);
  EXPECT_EQ(config->eos_token_id, 2);
}

TEST(ModelConfig, RefusesOtherModelsNamingWhatWasFound) {
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;  // null erases the key
    const char* says;
  };
  // One change per case, so the message can only be about that key. With 3 key-value heads the 4
  // attention heads can't be split into equal groups, and a size given as the string "64" is
  // refused rather than converted.
  const Case cases[] = {
      {"other type", "model_type", "gpt2", "\"gpt2\" is not llama"},
      {"other architecture", "architectures", {"MistralForCausalLM"}, "MistralForCausalLM"},
      {"gelu", "hidden_act", "gelu", "\"gelu\""},
      {"biases", "attention_bias", true, "attention_bias"},
      {"rope scaling", "rope_scaling", {{"type", "linear"}, {"factor", 2}}, "rope_scaling"},
      {"no layers", "num_hidden_layers", nullptr, "num_hidden_layers"},
      {"zero heads", "num_attention_heads", 0, "num_attention_heads"},
      {"uneven groups", "num_key_value_heads", 3, "multiple"},
      {"string size", "hidden_size", "64", "hidden_size"},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, so an earlier change doesn't carry over.
    nlohmann::json config = tiny_config();
    if (c.value.is_null()) {
      config.erase(c.key);
    } else {
      config[c.key] = c.value;
    }
    auto parsed = parse_model_config(config.dump());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().message.find(c.says), std::string::npos)
        << c.name << ": " << parsed.error().message;
  }
  // Text that isn't JSON must come back as an error value too, not as an exception.
  EXPECT_FALSE(parse_model_config("not json"));
}

}  // namespace
}  // namespace qnl::lm
