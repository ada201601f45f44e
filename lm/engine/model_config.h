// The shape of a base model, read from its config.json: only the Llama layout as the
// SmolLM2 family uses it is accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl::lm {

struct ModelConfig {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_layers = 0;
  std::int64_t num_heads = 0;
  std::int64_t num_kv_heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t max_positions = 0;
  double rms_norm_eps = 1e-5;
  double rope_theta = 10000.0;
  bool tie_word_embeddings = true;
  std::int64_t bos_token_id = -1;  // -1 when the config names none
  std::int64_t eos_token_id = -1;
};

// Parses config.json text; read_error "config.json: …" naming what was found when the
// model is not a Llama causal LM this engine runs (architecture, activation, biases, rope
// scaling) or a size is missing or inconsistent.
Result<ModelConfig> parse_model_config(std::string_view json_text);

// Reads `dir`/config.json and parses it.
Result<ModelConfig> read_model_config(const std::filesystem::path& dir);

// Reads the whole file at `path`; read_error naming the path otherwise.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace qnl::lm
