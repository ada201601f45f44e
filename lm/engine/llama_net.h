// The Llama network on libtorch (fp32): weights, optional LoRA pairs on the attention
// projections, and the forward pass. Includes torch: only engine sources and tests use it.
#pragma once

#include <torch/torch.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "engine/model_config.h"
#include "engine/safetensors_file.h"

namespace qnl::lm {

// The LoRA settings of an adapter: rank r, scale alpha / r, dropout on the LoRA input.
struct LoraSettings {
  std::int64_t rank = 8;
  double alpha = 16.0;
  double dropout = 0.05;
};

// The projections LoRA adapts, in the order of LlamaLayer::lora.
inline constexpr std::array<const char*, 4> kLoraTargets = {"q_proj", "k_proj", "v_proj", "o_proj"};

// One LoRA pair: a [r, in], b [out, r]; undefined tensors when the projection has none.
struct LoraPair {
  torch::Tensor a;
  torch::Tensor b;
};

struct LlamaLayer {
  torch::Tensor input_norm, post_norm;
  std::array<torch::Tensor, 4> attn;  // q, k, v, o weights [out, in]
  torch::Tensor gate, up, down;
  std::array<LoraPair, 4> lora;
};

// Keys and values of the positions seen so far, per layer ([1, kv_heads, length, head_dim]).
struct KvCache {
  std::vector<torch::Tensor> keys;
  std::vector<torch::Tensor> values;
  std::int64_t length = 0;
};

class LlamaNet {
 public:
  // Builds the network from the tensors of a model file, converting BF16/F16/F32 to fp32;
  // read_error naming the tensor that is missing, unexpected, of a wrong shape or dtype.
  // `copied`, when given, is told of each tensor's bytes once they are no longer needed.
  static Result<LlamaNet> from_tensors(
      const ModelConfig& config, const TensorIndex& tensors,
      const std::function<void(std::span<const std::byte>)>& copied = nullptr);
  // Reads `dir`/model.safetensors for `config`.
  static Result<LlamaNet> load(const std::filesystem::path& dir, const ModelConfig& config);

  const ModelConfig& config() const { return config_; }

  // Hidden states [B, T, hidden] after the final norm. `positions` [B, T] (int64), `mask`
  // [B, 1, T, past + T] additive (0 or -inf) or undefined for causal attention over one
  // sequence; `cache` (batch 1) is read and extended when given. `training` enables dropout.
  torch::Tensor hidden(const torch::Tensor& ids, const torch::Tensor& positions,
                       const torch::Tensor& mask, KvCache* cache, bool training) const;
  // Logits over the vocabulary for hidden states [..., hidden].
  torch::Tensor logits(const torch::Tensor& hidden) const;
  // Logits [T, V] of one sequence from position 0, no cache.
  torch::Tensor sequence_logits(const std::vector<std::int64_t>& ids) const;

  // Adds fresh LoRA pairs (a: Kaiming-uniform, b: zero) that require gradients.
  void add_lora(const LoraSettings& settings);
  bool has_lora() const { return lora_scale_ != 0.0; }
  const LoraSettings& lora_settings() const { return lora_; }
  double lora_scale() const { return lora_scale_; }
  // The trainable tensors (every defined a and b).
  std::vector<torch::Tensor> lora_parameters() const;
  // Folds every LoRA pair into its base weight and drops the pairs (faster inference).
  void merge_lora();

  std::vector<LlamaLayer>& layers() { return layers_; }
  const std::vector<LlamaLayer>& layers() const { return layers_; }
  // Declares the LoRA settings/scale of pairs placed in layers() by an adapter reader.
  void declare_lora(const LoraSettings& settings, double scale) {
    lora_ = settings;
    lora_scale_ = scale;
  }

 private:
  LlamaNet() = default;
  torch::Tensor attention(const LlamaLayer& layer, std::size_t index, const torch::Tensor& x,
                          const torch::Tensor& cos, const torch::Tensor& sin,
                          const torch::Tensor& mask, KvCache* cache, bool training) const;
  // The base projection of x plus its LoRA term on `lora_in` (x, or x after dropout).
  torch::Tensor projection(const LlamaLayer& layer, int which, const torch::Tensor& x,
                           const torch::Tensor& lora_in) const;
  torch::Tensor lora_input(const torch::Tensor& x, bool training) const;

  ModelConfig config_;
  torch::Tensor embed_, final_norm_, lm_head_;
  torch::Tensor inv_freq_;
  std::vector<LlamaLayer> layers_;
  LoraSettings lora_;
  double lora_scale_ = 0.0;
};

// silu(gate) * up; in training it keeps only its two inputs for the backward pass.
torch::Tensor swiglu(const torch::Tensor& gate, const torch::Tensor& up);

// Inverted dropout with rate `p` that keeps a one-byte mask for the backward pass.
torch::Tensor masked_dropout(const torch::Tensor& x, double p);

// An additive attention mask [B, 1, T, T] that lets each position see the earlier positions
// of its own segment only; `segments` [B, T] (int64).
torch::Tensor segment_causal_mask(const torch::Tensor& segments);

}  // namespace qnl::lm
