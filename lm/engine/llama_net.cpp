/*
 * Builds a Llama-style decoder from safetensors weights and runs it, with optional LoRA pairs on
 * the four attention projections. Loading copies the weights to float32 and refuses missing,
 * misshapen or unexpected tensors, so the forward code can rely on the shapes. hidden() prepares
 * the mask and rotary angles, passes the states through the layers and returns normalised states,
 * which logits() projects onto the vocabulary. A key/value cache passed in grows with each call,
 * so later calls need only the new ids. LoRA pairs are computed beside the frozen weights until
 * merge_lora folds them in.
 */
#include "engine/llama_net.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

namespace qnl::lm {
namespace {

Error bad(const std::string& what) { return Error::read_error("model.safetensors: " + what); }

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// A float32 copy of one tensor of the file, checked against the expected shape.
Result<torch::Tensor> take(const TensorIndex& tensors, const std::string& name,
                           const std::vector<std::int64_t>& shape, std::set<std::string>& used,
                           const std::function<void(std::span<const std::byte>)>& copied) {
  const auto found = tensors.tensors.find(name);
  if (found == tensors.tensors.end()) return bad("missing tensor " + name);
  const TensorEntry& entry = found->second;
  // Compared before anything is allocated, so a file that disagrees with the config fails with
  // both shapes named.
  if (entry.shape != shape) {
    return bad(name + " has shape " + shape_text(entry.shape) + ", config needs " +
               shape_text(shape));
  }
  torch::Dtype dtype = torch::kFloat32;
  switch (entry.dtype) {
    case TensorDtype::F32: dtype = torch::kFloat32; break;
    case TensorDtype::BF16: dtype = torch::kBFloat16; break;
    case TensorDtype::F16: dtype = torch::kFloat16; break;
    default:
      return bad(name + " has dtype " + std::string(tensor_dtype_name(entry.dtype)) +
                 "; weights must be F32, BF16 or F16");
  }
  torch::Tensor raw = torch::empty(shape, torch::TensorOptions().dtype(dtype));
  // The guard avoids handing memcpy a pointer from an empty span, which may be null.
  if (!entry.bytes.empty()) std::memcpy(raw.data_ptr(), entry.bytes.data(), entry.bytes.size());
  // Recorded so that from_tensors can tell afterwards which tensors of the file nothing asked for.
  used.insert(name);
  // Must come after the memcpy: load() uses this callback to release the mapped bytes just read.
  if (copied) copied(entry.bytes);
  return dtype == torch::kFloat32 ? raw : raw.to(torch::kFloat32);
}

torch::Tensor rms_norm(const torch::Tensor& x, const torch::Tensor& weight, double eps) {
  // Scales each vector to a root mean square of about 1, then by the learned weight: 3, 4 has mean
  // square 12.5 and becomes about 0.85, 1.13. eps keeps an all-zero vector from dividing by zero.
  const torch::Tensor variance = x.pow(2).mean(-1, /*keepdim=*/true);
  return weight * (x * torch::rsqrt(variance + eps));
}

// silu(gate) * up, keeping only its two inputs for the backward pass (autograd would also
// keep silu(gate)): less activation memory in training.
// Inverted dropout that keeps a one-byte mask for the backward pass where the library's keeps
// a float one: a quarter of the memory for each LoRA input in training.
class MaskedDropout : public torch::autograd::Function<MaskedDropout> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                               double p) {
    // rand_like draws from [0, 1), so an element survives with probability 1 - p. At p = 0.05
    // survivors are scaled by about 1.053, which keeps the expected value unchanged. p must be
    // below 1.
    const torch::Tensor keep = torch::rand_like(x).ge(p);
    ctx->save_for_backward({keep});
    ctx->saved_data["scale"] = 1.0 / (1.0 - p);
    return x * keep * (1.0 / (1.0 - p));
  }
  static torch::autograd::tensor_list backward(torch::autograd::AutogradContext* ctx,
                                               torch::autograd::tensor_list grads) {
    const torch::Tensor keep = ctx->get_saved_variables()[0];
    // Autograd expects one gradient per argument of forward; p is a plain number, so its place
    // holds an undefined tensor.
    return {grads[0] * keep * ctx->saved_data["scale"].toDouble(), torch::Tensor()};
  }
};

// The backward pass recomputes the sigmoid from the saved gate, trading a little work for not
// storing another activation.
class SwiGlu : public torch::autograd::Function<SwiGlu> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& gate,
                               const torch::Tensor& up) {
    ctx->save_for_backward({gate, up});
    return torch::silu(gate) * up;
  }
  static torch::autograd::tensor_list backward(torch::autograd::AutogradContext* ctx,
                                               torch::autograd::tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    const torch::Tensor& gate = saved[0];
    const torch::Tensor& up = saved[1];
    const torch::Tensor sig = torch::sigmoid(gate);
    const torch::Tensor& grad = grads[0];
    // silu(gate) is gate * sigmoid(gate), which is the derivative with respect to up.
    const torch::Tensor d_up = grad * gate * sig;
    // The derivative of silu is sig + gate * sig * (1 - sig), factored here. At gate 0 it is 0.5,
    // so d_gate is half of grad * up while d_up is 0.
    const torch::Tensor d_gate = grad * up * sig * (1 + gate * (1 - sig));
    // The order must match the arguments of forward: gate, then up.
    return {d_gate, d_up};
  }
};

// Turns 1, 2, 3, 4 into -3, -4, 1, 2. Element i is thus paired with element i + half, which fits
// the angles that hidden() lays out as two equal halves.
torch::Tensor rotate_half(const torch::Tensor& x) {
  const std::int64_t half = x.size(-1) / 2;
  return torch::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
}

}  // namespace

Result<LlamaNet> LlamaNet::from_tensors(
    const ModelConfig& config, const TensorIndex& tensors,
    const std::function<void(std::span<const std::byte>)>& copied) {
  try {
    LlamaNet net;
    net.config_ = config;
    std::set<std::string> used;
    const std::int64_t h = config.hidden_size;
    // The query width comes from heads times head_dim and need not equal hidden_size, because
    // o_proj maps back to it. Keys and values are narrower when query heads share them.
    const std::int64_t q_out = config.num_heads * config.head_dim;
    const std::int64_t kv_out = config.num_kv_heads * config.head_dim;
    const std::int64_t inter = config.intermediate_size;

    auto embed = take(tensors, "model.embed_tokens.weight", {config.vocab_size, h}, used, copied);
    if (!embed) return std::move(embed).error();
    net.embed_ = *embed;
    auto norm = take(tensors, "model.norm.weight", {h}, used, copied);
    if (!norm) return std::move(norm).error();
    net.final_norm_ = *norm;
    if (config.tie_word_embeddings) {
      // The same tensor under two names, not a second copy of a vocabulary-sized matrix.
      net.lm_head_ = net.embed_;
      // Some writers store the tied head too; it must then be the same shape.
      if (tensors.tensors.count("lm_head.weight") != 0) {
        // Taken for its checks and to mark the name as used; otherwise the leftover test below
        // would reject the file. Its values are not kept.
        auto head = take(tensors, "lm_head.weight", {config.vocab_size, h}, used, copied);
        if (!head) return std::move(head).error();
      }
    } else {
      auto head = take(tensors, "lm_head.weight", {config.vocab_size, h}, used, copied);
      if (!head) return std::move(head).error();
      net.lm_head_ = *head;
    }

    for (std::int64_t i = 0; i < config.num_layers; ++i) {
      const std::string prefix = "model.layers." + std::to_string(i) + ".";
      LlamaLayer layer;
      struct Want {
        torch::Tensor* slot;
        std::string name;
        std::vector<std::int64_t> shape;
      };
      // The slots fix the meaning of the attn indices: 0 to 3 are q, k, v and o, and attention()
      // relies on that order. Shapes are {out, in}, as torch::linear expects. The pointers refer
      // to the local layer, so it is moved into the network only once all are filled.
      const std::vector<Want> wants = {
          {&layer.input_norm, "input_layernorm.weight", {h}},
          {&layer.post_norm, "post_attention_layernorm.weight", {h}},
          {&layer.attn[0], "self_attn.q_proj.weight", {q_out, h}},
          {&layer.attn[1], "self_attn.k_proj.weight", {kv_out, h}},
          {&layer.attn[2], "self_attn.v_proj.weight", {kv_out, h}},
          {&layer.attn[3], "self_attn.o_proj.weight", {h, q_out}},
          {&layer.gate, "mlp.gate_proj.weight", {inter, h}},
          {&layer.up, "mlp.up_proj.weight", {inter, h}},
          {&layer.down, "mlp.down_proj.weight", {h, inter}},
      };
      for (const Want& want : wants) {
        auto tensor = take(tensors, prefix + want.name, want.shape, used, copied);
        if (!tensor) return std::move(tensor).error();
        *want.slot = *tensor;
      }
      net.layers_.push_back(std::move(layer));
    }
    // A tensor nobody asked for, such as a bias, means the forward pass here would not compute
    // what the file describes, so loading fails. Stored rotary frequencies are let through because
    // they are recomputed from the config below.
    for (const auto& entry : tensors.tensors) {
      const std::string& name = entry.first;
      const bool rotary_buffer = name.size() > 20 && name.ends_with("rotary_emb.inv_freq");
      if (used.count(name) == 0 && !rotary_buffer) {
        return bad("unexpected tensor " + name + " (not a Llama model of this config)");
      }
    }
    // One frequency per pair of head dimensions, theta^(-2j / head_dim). With theta 10000 and
    // head_dim 4 the exponents are 0 and 0.5, giving 1 and 0.01.
    net.inv_freq_ =
        1.0 / torch::pow(config.rope_theta,
                         torch::arange(0, config.head_dim, 2, torch::kInt64).to(torch::kFloat32) /
                             static_cast<double>(config.head_dim));
    net.inv_freq_ = net.inv_freq_.to(torch::kFloat32);
    return net;
  } catch (const c10::Error& e) {
    return Error::internal(std::string("model.safetensors: ") + e.what_without_backtrace());
  }
}

Result<LlamaNet> LlamaNet::load(const std::filesystem::path& dir, const ModelConfig& config) {
  // An index file beside a single model.safetensors is harmless; only an index without that file
  // means the weights are split.
  if (std::filesystem::exists(dir / "model.safetensors.index.json") &&
      !std::filesystem::exists(dir / "model.safetensors")) {
    return Error::read_error("model is split into several safetensors files; not supported");
  }
  auto mapped = MappedSafetensors::open(dir / "model.safetensors");
  if (!mapped) return std::move(mapped).error();
  const MappedSafetensors& file = *mapped;
  // The mapping needs to live only until this call returns, since the network owns copies.
  // Releasing each tensor's bytes once copied avoids holding the file and the copies in full
  // together.
  return from_tensors(config, file.index(),
                      [&file](std::span<const std::byte> bytes) { file.release(bytes); });
}

torch::Tensor LlamaNet::lora_input(const torch::Tensor& x, bool training) const {
  // Outside training, or with no pairs attached, the input itself is returned and nothing is
  // allocated.
  if (!training || lora_.dropout <= 0 || !has_lora()) return x;
  return masked_dropout(x, lora_.dropout);
}

torch::Tensor LlamaNet::projection(const LlamaLayer& layer, int which, const torch::Tensor& x,
                                   const torch::Tensor& lora_in) const {
  torch::Tensor y = torch::linear(x, layer.attn[which]);
  const LoraPair& pair = layer.lora[which];
  // The input is multiplied by a and then b, so the full {out, in} product is never formed here.
  // Dropout reaches only this branch; the base projection sees x unchanged. After a merge the pair
  // is undefined and only the base weight counts.
  if (pair.a.defined()) y = y + torch::linear(torch::linear(lora_in, pair.a), pair.b) * lora_scale_;
  return y;
}

torch::Tensor LlamaNet::attention(const LlamaLayer& layer, std::size_t index,
                                  const torch::Tensor& x, const torch::Tensor& cos,
                                  const torch::Tensor& sin, const torch::Tensor& mask,
                                  KvCache* cache, bool training) const {
  const std::int64_t batch = x.size(0);
  const std::int64_t steps = x.size(1);
  const std::int64_t heads = config_.num_heads;
  const std::int64_t kv_heads = config_.num_kv_heads;
  const std::int64_t dim = config_.head_dim;
  // Query heads per key/value head: 9 heads over 3 give groups of 3, so heads 0 to 2 read
  // key/value head 0. The reshapes need heads to be a multiple of kv_heads.
  const std::int64_t groups = heads / kv_heads;

  // One dropout mask for the three projections of the same input: a third of the memory
  // that a mask each would keep for the backward pass.
  const torch::Tensor lora_in = lora_input(x, training);
  torch::Tensor q =
      projection(layer, 0, x, lora_in).view({batch, steps, heads, dim}).transpose(1, 2);
  torch::Tensor k =
      projection(layer, 1, x, lora_in).view({batch, steps, kv_heads, dim}).transpose(1, 2);
  torch::Tensor v =
      projection(layer, 2, x, lora_in).view({batch, steps, kv_heads, dim}).transpose(1, 2);
  // Positions enter here by rotating queries and keys. It happens before caching, so cached keys
  // already carry their own positions and are not rotated again.
  q = q * cos + rotate_half(q) * sin;
  k = k * cos + rotate_half(k) * sin;
  if (cache != nullptr) {
    // On the first pass the layers arrive in order, so push_back lands at `index`. Later passes
    // append along dimension 2, the time axis.
    if (cache->keys.size() <= index) {
      cache->keys.push_back(k);
      cache->values.push_back(v);
    } else {
      cache->keys[index] = torch::cat({cache->keys[index], k}, 2);
      cache->values[index] = torch::cat({cache->values[index], v}, 2);
    }
    k = cache->keys[index];
    v = cache->values[index];
  }
  const std::int64_t total = k.size(2);
  // Query heads that share a key/value head are stacked, so keys and values are not copied.
  torch::Tensor grouped = q.reshape({batch, kv_heads, groups * steps, dim});
  torch::Tensor scores =
      torch::matmul(grouped, k.transpose(2, 3)) / std::sqrt(static_cast<double>(dim));
  // Splitting the groups out again lets the mask, of shape [B or 1, 1, steps, total], broadcast
  // over key/value heads and groups once it gains a dimension.
  scores = scores.view({batch, kv_heads, groups, steps, total});
  if (mask.defined()) scores = scores + mask.unsqueeze(2);
  // Masked scores are minus infinity and get weight 0. The groups are stacked again so that one
  // matmul with v serves all heads sharing it.
  torch::Tensor probs = torch::softmax(scores, -1).view({batch, kv_heads, groups * steps, total});
  torch::Tensor out = torch::matmul(probs, v)
                          .view({batch, heads, steps, dim})
                          .transpose(1, 2)
                          .reshape({batch, steps, heads * dim});
  // The output projection has a different input from the other three, so it draws a dropout mask
  // of its own.
  return projection(layer, 3, out, lora_input(out, training));
}

torch::Tensor LlamaNet::hidden(const torch::Tensor& ids, const torch::Tensor& positions,
                               const torch::Tensor& mask, KvCache* cache, bool training) const {
  const std::int64_t steps = ids.size(1);
  const std::int64_t past = cache != nullptr ? cache->length : 0;
  torch::Tensor attn_mask = mask;
  // A single new position may look at itself and at everything cached, so it needs no mask. A mask
  // given by the caller is used as it stands.
  if (!attn_mask.defined() && steps > 1) {
    // Causal over the new positions; every cached one is visible.
    const float neg_inf = -std::numeric_limits<float>::infinity();
    // Rows are new positions and columns are cached plus new ones. With past 2 and steps 3,
    // triu(3) leaves row 0 open on columns 0 to 2 and blocks 3 and 4; row 1 also opens column 3.
    attn_mask = torch::full({steps, past + steps}, neg_inf)
                    .triu(past + 1)
                    .view({1, 1, steps, past + steps});
  }
  const torch::Tensor freqs = positions.to(torch::kFloat32).unsqueeze(-1) * inv_freq_;
  const torch::Tensor emb = torch::cat({freqs, freqs}, -1).unsqueeze(1);  // [B, 1, T, D]
  const torch::Tensor cos = emb.cos();
  const torch::Tensor sin = emb.sin();

  torch::Tensor x = torch::embedding(embed_, ids);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const LlamaLayer& layer = layers_[i];
    // Normalisation comes before each block and the block's output is added to the unnormalised x,
    // so the residual path itself is never rescaled between layers.
    x = x + attention(layer, i, rms_norm(x, layer.input_norm, config_.rms_norm_eps), cos, sin,
                      attn_mask, cache, training);
    const torch::Tensor h = rms_norm(x, layer.post_norm, config_.rms_norm_eps);
    x = x +
        torch::linear(swiglu(torch::linear(h, layer.gate), torch::linear(h, layer.up)), layer.down);
  }
  // Advanced once per call, after all layers have appended, so that the next call's mask width and
  // the callers' positions match the cached keys.
  if (cache != nullptr) cache->length += steps;
  return rms_norm(x, final_norm_, config_.rms_norm_eps);
}

torch::Tensor LlamaNet::logits(const torch::Tensor& hidden) const {
  // Acts on the last dimension only, so callers may pass one state, a batch of them or a whole [B,
  // T, H] block.
  return torch::linear(hidden, lm_head_);
}

torch::Tensor LlamaNet::sequence_logits(const std::vector<std::int64_t>& ids) const {
  const auto count = static_cast<std::int64_t>(ids.size());
  const torch::Tensor input = torch::tensor(ids, torch::kInt64).view({1, count});
  const torch::Tensor positions = torch::arange(count, torch::kInt64).view({1, count});
  // Gives one vocabulary-sized row per id, shape [count, vocab], so memory grows with the length
  // of the text. No cache is used or filled.
  return logits(hidden(input, positions, {}, nullptr, false)).squeeze(0);
}

void LlamaNet::add_lora(const LoraSettings& settings) {
  lora_ = settings;
  // With alpha 16 and rank 8 the scale is 2. It is shared by all pairs of the network.
  lora_scale_ = settings.alpha / static_cast<double>(settings.rank);
  for (LlamaLayer& layer : layers_) {
    for (std::size_t i = 0; i < layer.attn.size(); ++i) {
      const std::int64_t out = layer.attn[i].size(0);
      const std::int64_t in = layer.attn[i].size(1);
      // Kaiming-uniform with a = sqrt(5), as nn.Linear and PEFT initialise lora_A.
      const double bound = 1.0 / std::sqrt(static_cast<double>(in));
      layer.lora[i].a =
          torch::empty({settings.rank, in}).uniform_(-bound, bound).requires_grad_(true);
      // With b at zero the new pair adds nothing, so the network's output is unchanged until the
      // first update. a must be non-zero, or neither matrix would receive a gradient. Calling this
      // again replaces pairs that were not merged.
      layer.lora[i].b = torch::zeros({out, settings.rank}).requires_grad_(true);
    }
  }
}

// The returned tensors share storage with the pairs, so in-place optimiser updates take effect in
// the network. The order is fixed: layer by layer, q, k, v, o, with a before b.
std::vector<torch::Tensor> LlamaNet::lora_parameters() const {
  std::vector<torch::Tensor> params;
  for (const LlamaLayer& layer : layers_) {
    for (const LoraPair& pair : layer.lora) {
      if (pair.a.defined()) {
        params.push_back(pair.a);
        params.push_back(pair.b);
      }
    }
  }
  return params;
}

void LlamaNet::merge_lora() {
  // a and b may require gradients; without this guard the merged weights would stay tied to them
  // through the autograd graph.
  torch::NoGradGuard no_grad;
  for (LlamaLayer& layer : layers_) {
    for (std::size_t i = 0; i < layer.attn.size(); ++i) {
      LoraPair& pair = layer.lora[i];
      if (!pair.a.defined()) continue;
      // A fresh tensor: the base weights may be shared with another holder.
      layer.attn[i] = layer.attn[i] + torch::matmul(pair.b, pair.a) * lora_scale_;
      // Clearing the pair stops projection() from adding the same change a second time on top of
      // the merged weight.
      pair = LoraPair{};
    }
  }
  lora_scale_ = 0.0;
}

torch::Tensor swiglu(const torch::Tensor& gate, const torch::Tensor& up) {
  // With no backward pass to come, nothing has to be saved and the plain expression is enough.
  if (!torch::GradMode::is_enabled() || !(gate.requires_grad() || up.requires_grad())) {
    return torch::silu(gate) * up;
  }
  return SwiGlu::apply(gate, up);
}

torch::Tensor masked_dropout(const torch::Tensor& x, double p) {
  // When x needs no gradient, no mask has to be kept for it, so the library's dropout does; it
  // still drops, as the true argument asks for training behaviour.
  if (!torch::GradMode::is_enabled() || !x.requires_grad()) return torch::dropout(x, p, true);
  return MaskedDropout::apply(x, p);
}

torch::Tensor segment_causal_mask(const torch::Tensor& segments) {
  const std::int64_t steps = segments.size(1);
  // Position t may see position s only if both carry the same segment number and s is not later.
  // For segments 0, 0, 1, position 1 sees 0 and 1, while position 2 sees only itself.
  const torch::Tensor same = segments.unsqueeze(2).eq(segments.unsqueeze(1));  // [B, T, T]
  const torch::Tensor causal = torch::ones({steps, steps}, torch::kBool).tril();
  const torch::Tensor allowed = same.logical_and(causal);
  torch::Tensor mask = torch::zeros(allowed.sizes(), torch::kFloat32);
  // Each position is allowed to see itself, so no row is entirely minus infinity, which softmax
  // would turn into NaN.
  mask.masked_fill_(allowed.logical_not(), -std::numeric_limits<float>::infinity());
  // The added dimension gives [B, 1, T, T], the layout attention() broadcasts over its heads.
  return mask.unsqueeze(1);
}

}  // namespace qnl::lm
