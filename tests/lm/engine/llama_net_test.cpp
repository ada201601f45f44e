/*
 * Checks the network's own building blocks against plainer ways to get the same result. The
 * hand-written gradients are compared with autograd's, cached decoding with one pass over the
 * whole sequence, and packed sequences with each sequence run alone. Comparisons use tolerances,
 * because the order of floating-point work differs between the two ways.
 */
#include "engine/llama_net.h"

#include <gtest/gtest.h>

namespace qnl::lm {
namespace {

LlamaNet tiny_net() {
  auto config = read_model_config(QNL_LM_FIXTURES "/tiny-llama");
  EXPECT_TRUE(config);
  auto net = LlamaNet::load(QNL_LM_FIXTURES "/tiny-llama", *config);
  EXPECT_TRUE(net) << net.error().message;
  return std::move(net).value();
}

TEST(LlamaNet, SwiGluGradientsMatchAutograd) {
  torch::manual_seed(1);
  // The scaling comes before requires_grad_, so gate is a leaf tensor; by default autograd keeps
  // gradients only for leaves.
  const torch::Tensor gate = torch::randn({3, 7}).mul_(3).requires_grad_(true);
  const torch::Tensor up = torch::randn({3, 7}).requires_grad_(true);
  const torch::Tensor weights = torch::randn({3, 7});
  (swiglu(gate, up) * weights).sum().backward();
  // Gradients accumulate in place. They are cloned before the zeroing, which would otherwise wipe
  // these copies too, and zeroed so that the second backward pass starts from nothing.
  const torch::Tensor ours_gate = gate.grad().clone();
  const torch::Tensor ours_up = up.grad().clone();
  gate.mutable_grad().zero_();
  up.mutable_grad().zero_();
  (torch::silu(gate) * up * weights).sum().backward();
  EXPECT_TRUE(torch::allclose(ours_gate, gate.grad(), 1e-5, 1e-6));
  EXPECT_TRUE(torch::allclose(ours_up, up.grad(), 1e-5, 1e-6));
}

TEST(LlamaNet, MaskedDropoutScalesWhatItKeepsAndPassesGradientsThere) {
  torch::manual_seed(2);
  // Values start at 0.5, so a zero in the output can only come from dropout, and y.ne(0) gives the
  // exact mask.
  const torch::Tensor x = (torch::rand({64, 64}) + 0.5).requires_grad_(true);
  const torch::Tensor y = masked_dropout(x, 0.25);
  y.sum().backward();
  const torch::Tensor kept = y.ne(0);
  const double share = kept.to(torch::kFloat64).mean().item<double>();
  // Over 4096 entries the kept share has a standard deviation of about 0.007, so 0.03 leaves more
  // than four of them.
  EXPECT_NEAR(share, 0.75, 0.03);
  EXPECT_TRUE(torch::allclose(y, x * kept / 0.75));
  EXPECT_TRUE(torch::allclose(x.grad(), kept.to(torch::kFloat32) / 0.75));
}

TEST(LlamaNet, CachedDecodingMatchesTheFullForward) {
  torch::NoGradGuard no_grad;
  const LlamaNet net = tiny_net();
  const std::vector<std::int64_t> ids = {1, 87, 85, 287, 201, 74, 75, 2, 201, 40};
  const torch::Tensor full = net.sequence_logits(ids);
  KvCache cache;
  // A prompt of four, then one id at a time.
  const auto step = [&](std::int64_t from, std::int64_t count) {
    const std::vector<std::int64_t> part(ids.begin() + from, ids.begin() + from + count);
    const torch::Tensor input = torch::tensor(part, torch::kInt64).view({1, count});
    const torch::Tensor positions =
        torch::arange(from, from + count, torch::kInt64).view({1, count});
    // Positions go on from the ids already fed, because the cache holds just the earlier ones.
    // Calls must therefore follow the sequence without gaps or repeats: 0 to 3 first, then 4, 5
    // and so on.
    return net.logits(net.hidden(input, positions, {}, &cache, false)).squeeze(0);
  };
  const torch::Tensor prompt = step(0, 4);
  EXPECT_TRUE(torch::allclose(prompt, full.narrow(0, 0, 4), 1e-4, 1e-5));
  for (std::int64_t at = 4; at < static_cast<std::int64_t>(ids.size()); ++at) {
    EXPECT_TRUE(torch::allclose(step(at, 1)[0], full[at], 1e-4, 1e-5)) << "position " << at;
  }
}

TEST(LlamaNet, PackedSegmentsSeeOnlyThemselves) {
  torch::NoGradGuard no_grad;
  const LlamaNet net = tiny_net();
  const std::vector<std::int64_t> first = {5, 6, 7, 8, 9};
  const std::vector<std::int64_t> second = {40, 41, 42};
  std::vector<std::int64_t> row = first;
  row.insert(row.end(), second.begin(), second.end());
  const torch::Tensor ids = torch::tensor(row, torch::kInt64).view({1, 8});
  const torch::Tensor positions =
      torch::tensor(std::vector<std::int64_t>{0, 1, 2, 3, 4, 0, 1, 2}, torch::kInt64).view({1, 8});
  // Both sequences share one row, and the segment numbers build a mask that keeps them apart.
  // Positions restart at 0 for the second, which begins at offset 5, so its logits can match those
  // of a run alone.
  const torch::Tensor segments =
      torch::tensor(std::vector<std::int64_t>{1, 1, 1, 1, 1, 2, 2, 2}, torch::kInt64).view({1, 8});
  const torch::Tensor packed =
      net.logits(net.hidden(ids, positions, segment_causal_mask(segments), nullptr, false))
          .squeeze(0);
  EXPECT_TRUE(torch::allclose(packed.narrow(0, 0, 5), net.sequence_logits(first), 1e-4, 1e-5));
  EXPECT_TRUE(torch::allclose(packed.narrow(0, 5, 3), net.sequence_logits(second), 1e-4, 1e-5));
}

}  // namespace
}  // namespace qnl::lm
