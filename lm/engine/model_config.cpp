/*
 * Turns a model's config.json into a ModelConfig, refusing what the network cannot run.
 * read_model_config loads the text and hands it to parse_model_config, which first rejects
 * unsupported architecture settings and then fills in the sizes. Failures come back as a
 * read_error carrying the config.json prefix from bad, except file errors, which name the path.
 * Later size checks rely on earlier ones: the head counts must be known to be positive before
 * anything is divided by them.
 */
#include "engine/model_config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qnl::lm {
namespace {

Error bad(const std::string& what) { return Error::read_error("config.json: " + what); }

// A positive integer field, or an error naming it.
Result<std::int64_t> positive(const nlohmann::json& config, const char* key) {
  const auto it = config.find(key);
  // The type is tested before the value is converted, so a string, null or a float such as 32.0 is
  // refused here.
  if (it == config.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) {
    return bad(std::string(key) + " is missing or not a positive integer");
  }
  return it->get<std::int64_t>();
}

// Accepts a single integer or a list, of which only the first entry is kept: [2, 7] gives 2.
// Anything else, including an absent key, gives -1 and is not an error.
std::int64_t optional_id(const nlohmann::json& config, const char* key) {
  const auto it = config.find(key);
  if (it != config.end() && it->is_number_integer()) return it->get<std::int64_t>();
  if (it != config.end() && it->is_array() && !it->empty() && (*it)[0].is_number_integer()) {
    return (*it)[0].get<std::int64_t>();
  }
  return -1;
}

}  // namespace

Result<ModelConfig> parse_model_config(std::string_view json_text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an error.
  const nlohmann::json config = nlohmann::json::parse(json_text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return bad("not a JSON object");

  const auto model_type = config.value("model_type", std::string("(none)"));
  if (model_type != "llama") return bad("model_type \"" + model_type + "\" is not llama");
  const auto arch = config.find("architectures");
  // An absent list is accepted, but one that is present must hold exactly one name.
  if (arch != config.end()) {
    if (!arch->is_array() || arch->size() != 1 || !(*arch)[0].is_string() ||
        (*arch)[0].get<std::string>() != "LlamaForCausalLM") {
      return bad("architectures " + arch->dump() + " is not [\"LlamaForCausalLM\"]");
    }
  }
  const auto act = config.value("hidden_act", std::string("silu"));
  if (act != "silu") return bad("hidden_act \"" + act + "\" is not silu");
  for (const char* key : {"attention_bias", "mlp_bias"}) {
    const auto it = config.find(key);
    // Absent or false passes; true, null and non-boolean values are all refused.
    if (it != config.end() && !(it->is_boolean() && !it->get<bool>())) {
      return bad(std::string(key) + " is set; biases are not supported");
    }
  }
  const auto scaling = config.find("rope_scaling");
  if (scaling != config.end() && !scaling->is_null()) {
    return bad("rope_scaling " + scaling->dump() + " is not supported");
  }
  const auto tp = config.find("pretraining_tp");
  if (tp != config.end() && !(tp->is_number_integer() && tp->get<int>() == 1)) {
    return bad("pretraining_tp " + tp->dump() + " is not 1");
  }

  ModelConfig out;
  // Ties each required key to the member of `out` it fills, so one loop can validate them all.
  struct Field {
    const char* key;
    std::int64_t* value;
  };
  for (const Field& field :
       {Field{"vocab_size", &out.vocab_size}, Field{"hidden_size", &out.hidden_size},
        Field{"intermediate_size", &out.intermediate_size},
        Field{"num_hidden_layers", &out.num_layers},
        Field{"num_attention_heads", &out.num_heads}}) {
    auto value = positive(config, field.key);
    if (!value) return std::move(value).error();
    *field.value = *value;
  }
  // Without its own key, each attention head has its own key/value head.
  out.num_kv_heads = out.num_heads;
  if (config.contains("num_key_value_heads")) {
    auto value = positive(config, "num_key_value_heads");
    if (!value) return std::move(value).error();
    out.num_kv_heads = *value;
  }
  // Every key/value head serves the same number of attention heads: 9 heads over 3 key/value heads
  // gives groups of 3, while 9 over 2 is refused.
  if (out.num_heads % out.num_kv_heads != 0) {
    return bad("num_attention_heads is not a multiple of num_key_value_heads");
  }
  // A hidden size of 576 with 9 heads gives 64. An explicit head_dim replaces this quotient, and
  // only without one must the division be exact.
  out.head_dim = out.hidden_size / out.num_heads;
  if (config.contains("head_dim") && !config["head_dim"].is_null()) {
    auto value = positive(config, "head_dim");
    if (!value) return std::move(value).error();
    out.head_dim = *value;
  } else if (out.hidden_size % out.num_heads != 0) {
    return bad("hidden_size is not a multiple of num_attention_heads");
  }
  // Rotary position embedding turns dimensions in pairs, so a head needs an even number of them.
  if (out.head_dim % 2 != 0) return bad("head_dim is odd");
  out.max_positions = 2048;
  if (config.contains("max_position_embeddings")) {
    auto value = positive(config, "max_position_embeddings");
    if (!value) return std::move(value).error();
    out.max_positions = *value;
  }
  // An absent key takes the fallback, while a present one must be a number above zero; integers
  // such as 10000 are accepted too.
  const auto number = [&](const char* key, double fallback) -> Result<double> {
    const auto it = config.find(key);
    if (it == config.end()) return fallback;
    if (!it->is_number() || it->get<double>() <= 0)
      return bad(std::string(key) + " is not positive");
    return it->get<double>();
  };
  auto eps = number("rms_norm_eps", 1e-6);
  if (!eps) return std::move(eps).error();
  out.rms_norm_eps = *eps;
  auto theta = number("rope_theta", 10000.0);
  if (!theta) return std::move(theta).error();
  out.rope_theta = *theta;
  out.tie_word_embeddings = config.value("tie_word_embeddings", true);
  out.bos_token_id = optional_id(config, "bos_token_id");
  out.eos_token_id = optional_id(config, "eos_token_id");
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::read_error(path.string() + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::read_error(path.string() + ": read failed");
  return text.str();
}

// An empty config.json reads as empty text and is then refused by the parser.
Result<ModelConfig> read_model_config(const std::filesystem::path& dir) {
  auto text = read_text_file(dir / "config.json");
  if (!text) return std::move(text).error();
  return parse_model_config(*text);
}

}  // namespace qnl::lm
