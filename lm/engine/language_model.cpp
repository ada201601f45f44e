/*
 * Runs a loaded network for scoring and text generation, turning token ids into log-probabilities
 * or new ids. Callers' ids are checked before they reach a tensor, and torch exceptions raised
 * while the network runs come back as error results. Generation feeds the prompt through once to
 * fill a key/value cache, then feeds only the newest id of each row, with positions taken from the
 * cache length. pick_next turns one row of logits into an id for both the single and the batched
 * sampler. The scoring calls leave the weights alone; applying an adapter changes them for later
 * calls.
 */
#include "engine/language_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <unordered_set>

#include "engine/adapter_io.h"
#include "engine/language_model_impl.h"

namespace qnl::lm {
namespace {

Error torch_error(const c10::Error& e) { return Error::internal(e.what_without_backtrace()); }

// Ids index the embedding table and the logits directly, so a negative id or one equal to
// vocab_size has to be refused here. The length may equal max_positions but not pass it. An empty
// span is accepted; callers that need at least one id test for that themselves.
Status check_ids(std::span<const std::int32_t> ids, const ModelConfig& config) {
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= config.vocab_size) {
      return Error::read_error("token id " + std::to_string(id) + " is outside the vocabulary");
    }
  }
  if (static_cast<std::int64_t>(ids.size()) > config.max_positions) {
    return Error::read_error("text of " + std::to_string(ids.size()) +
                             " tokens is longer than the model's context");
  }
  return Ok{};
}

std::vector<std::int64_t> widen(std::span<const std::int32_t> ids) {
  return {ids.begin(), ids.end()};
}

// Picks the next id from `logits` (changed in place) as the options say.
std::int32_t pick_next(std::vector<float>& logits, const GenerateOptions& options,
                       const std::unordered_set<std::int32_t>& seen, std::mt19937_64& rng) {
  // The penalty has to lower a logit whatever its sign, so positive ones are divided and the
  // others multiplied: at 1.1, 2.2 becomes 2.0 and -1.0 becomes -1.1. Since `seen` is a set, an id
  // is penalised once however often it occurred.
  if (options.repetition_penalty != 1.0) {
    const auto penalty = static_cast<float>(options.repetition_penalty);
    for (const std::int32_t id : seen) {
      float& value = logits[static_cast<std::size_t>(id)];
      value = value > 0 ? value / penalty : value * penalty;
    }
  }
  // Greedy choice, made after the penalty and without touching the generator; on a tie the lowest
  // id wins.
  if (options.temperature <= 0) {
    return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) -
                                     logits.begin());
  }
  // Subtracting the largest logit makes the top exponent 0, so exp gives at most 1 and cannot
  // overflow, and total is at least 1. The values stay unnormalised, which is why top_p is
  // compared with p * total below.
  const float top = *std::max_element(logits.begin(), logits.end());
  const auto inv_t = static_cast<float>(1.0 / options.temperature);
  std::vector<std::int32_t> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> probs(logits.size());
  double total = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    probs[i] = std::exp(static_cast<double>((logits[i] - top) * inv_t));
    total += probs[i];
  }
  // The smallest set of most likely ids whose mass reaches top_p (at least one id). Only as
  // many ids are sorted as that takes: a full sort of the vocabulary costs more per token than
  // the small model's own step.
  const double p = options.top_p > 0 && options.top_p < 1 ? options.top_p : 1.0;
  const auto likelier = [&](std::int32_t a, std::int32_t b) { return probs[a] > probs[b]; };
  std::size_t sorted = 0;
  std::size_t keep = 0;
  double mass = 0;
  // With weights 1, 0.5 and 0.25 the total is 1.75; top_p 0.8 asks for a mass of 1.4, so two ids
  // are kept with mass 1.5. If the sorted prefix is too short, the next round takes four times as
  // many: 64, 256, 1024 and so on up to the vocabulary.
  for (std::size_t want = std::min<std::size_t>(64, order.size());;
       want = std::min(order.size(), want * 4)) {
    // Starting at `sorted` is enough, because the earlier rounds already moved the likeliest ids,
    // in order, in front of it.
    std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(sorted),
                      order.begin() + static_cast<std::ptrdiff_t>(want), order.end(), likelier);
    sorted = want;
    while (keep < sorted && (keep == 0 || mass < p * total)) {
      mass += probs[order[keep]];
      ++keep;
    }
    // The second test ends the loop when rounding keeps the mass just under p * total, as can
    // happen with p = 1, where the same numbers are added in another order.
    if ((keep > 0 && mass >= p * total) || sorted == order.size()) break;
  }
  // Drawing from 0 to the kept mass renormalises without a division. With kept weights 1 and 0.5,
  // a draw of 1.2 leaves 0.2 after the first id and -0.3 after the second, so the second is
  // chosen.
  std::uniform_real_distribution<double> uniform(0.0, mass);
  double draw = uniform(rng);
  for (std::size_t i = 0; i < keep; ++i) {
    draw -= probs[order[i]];
    if (draw <= 0) return order[i];
  }
  // Reached only when rounding leaves a sliver of the draw after the last kept id.
  return order[keep - 1];
}

// Runs `prompt` through `net` into `cache`; the logits at its last position.
torch::Tensor prefill(const LlamaNet& net, std::span<const std::int32_t> prompt, KvCache& cache) {
  const auto length = static_cast<std::int64_t>(prompt.size());
  const torch::Tensor ids = torch::tensor(widen(prompt), torch::kInt64).view({1, length});
  const torch::Tensor positions = torch::arange(length, torch::kInt64).view({1, -1});
  // Only the last position goes through the output head, which saves a vocabulary-sized row for
  // each earlier prompt token. The undefined mask makes hidden() build a causal one.
  return net.logits(net.hidden(ids, positions, {}, &cache, false)[0][length - 1]);
}

// Makes the one row of `cache` `rows` rows of the same.
void repeat_rows(KvCache& cache, std::int64_t rows) {
  // expand() only makes a view that repeats the same memory; contiguous() gives each row storage
  // of its own. cache.length counts positions, not rows, so it stays as it is.
  for (std::size_t layer = 0; layer < cache.keys.size(); ++layer) {
    cache.keys[layer] = cache.keys[layer].expand({rows, -1, -1, -1}).contiguous();
    cache.values[layer] = cache.values[layer].expand({rows, -1, -1, -1}).contiguous();
  }
}

}  // namespace

void set_compute_threads(int threads) {
  torch::set_num_threads(std::max(1, threads));
  // One inter-op thread: our graphs are sequential, and extra pools only take memory.
  // It can be set once only, before any parallel work; later calls keep the first value.
  try {
    torch::set_num_interop_threads(1);
  } catch (const c10::Error&) {
  }
}

LanguageModel::LanguageModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here rather than in the header because unique_ptr
// needs the complete Impl to delete it, and the header only declares that type.
LanguageModel::LanguageModel(LanguageModel&&) noexcept = default;
LanguageModel& LanguageModel::operator=(LanguageModel&&) noexcept = default;
LanguageModel::~LanguageModel() = default;

Result<LanguageModel> LanguageModel::load(const std::filesystem::path& dir) {
  auto config = read_model_config(dir);
  if (!config) return std::move(config).error();
  auto net = LlamaNet::load(dir, *config);
  if (!net) return std::move(net).error();
  return LanguageModel(std::make_unique<Impl>(std::move(net).value()));
}

const ModelConfig& LanguageModel::config() const { return impl_->net.config(); }

Status LanguageModel::apply_adapter(const std::filesystem::path& adapter_dir) {
  // Pairs still attached are folded into the weights first, since the network holds one pair per
  // projection and one common scale. Adapters therefore add up: applying a second one builds on
  // the first instead of replacing it.
  if (impl_->net.has_lora()) impl_->net.merge_lora();
  Status read = read_adapter(adapter_dir, impl_->net);
  if (!read) return read;
  try {
    impl_->net.merge_lora();
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
  return Ok{};
}

Result<std::vector<float>> LanguageModel::last_logprobs(std::span<const std::int32_t> ids) const {
  if (ids.empty()) return Error::read_error("no tokens to score");
  Status valid = check_ids(ids, config());
  if (!valid) return std::move(valid).error();
  try {
    torch::NoGradGuard no_grad;
    // This computes logits for the whole sequence and keeps the last row; contiguous() lets that
    // row be copied out as one run of floats.
    const torch::Tensor logits = impl_->net.sequence_logits(widen(ids));
    const torch::Tensor last = torch::log_softmax(logits[logits.size(0) - 1], -1).contiguous();
    return std::vector<float>(last.data_ptr<float>(), last.data_ptr<float>() + last.numel());
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
}

Result<double> LanguageModel::score(std::span<const std::int32_t> ids) const {
  // The first id has nothing before it to be predicted from, so fewer than two ids sum to 0, and
  // this returns before they are checked.
  if (ids.size() < 2) return 0.0;
  Status valid = check_ids(ids, config());
  if (!valid) return std::move(valid).error();
  try {
    torch::NoGradGuard no_grad;
    const auto count = static_cast<std::int64_t>(ids.size());
    const torch::Tensor logits = impl_->net.sequence_logits(widen(ids));
    // Row i predicts id i + 1, so the last row is dropped and the targets start at the second id.
    // For ids 5, 9, 2, row 0 is read at 9 and row 1 at 2.
    const torch::Tensor logprobs = torch::log_softmax(logits.narrow(0, 0, count - 1), -1);
    const torch::Tensor targets =
        torch::tensor(widen(ids.subspan(1)), torch::kInt64).view({count - 1, 1});
    // Summed in double, so that long texts do not pile up float rounding.
    return logprobs.to(torch::kFloat64).gather(1, targets).sum().item<double>();
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
}

Result<std::vector<std::int32_t>> LanguageModel::generate(
    std::span<const std::int32_t> prompt, const GenerateOptions& options,
    const std::function<bool(std::int32_t)>& on_token) const {
  if (prompt.empty()) return Error::read_error("empty prompt");
  Status valid = check_ids(prompt, config());
  if (!valid) return std::move(valid).error();
  std::vector<std::int32_t> out;
  try {
    torch::NoGradGuard no_grad;
    const LlamaNet& net = impl_->net;
    KvCache cache;
    std::mt19937_64 rng(options.seed);
    std::unordered_set<std::int32_t> seen(prompt.begin(), prompt.end());
    const std::unordered_set<std::int32_t> stops(options.stop_ids.begin(), options.stop_ids.end());
    std::vector<std::int64_t> step_ids = widen(prompt);
    // A prompt that fills the context leaves no room, so the loop does not run and the result is
    // empty. With 2048 positions and a prompt of 2000, at most 48 ids are generated.
    const std::int64_t room = config().max_positions - static_cast<std::int64_t>(prompt.size());
    const std::int64_t limit = std::min<std::int64_t>(options.max_new, room);
    for (std::int64_t n = 0; n < limit; ++n) {
      const auto count = static_cast<std::int64_t>(step_ids.size());
      const torch::Tensor ids = torch::tensor(step_ids, torch::kInt64).view({1, count});
      // The first pass covers the whole prompt, later ones a single id. hidden() advances
      // cache.length, so a prompt of 5 gets positions 0 to 4 and the next id gets 5.
      const torch::Tensor positions =
          torch::arange(cache.length, cache.length + count, torch::kInt64).view({1, count});
      const torch::Tensor h = net.hidden(ids, positions, {}, &cache, false);
      const torch::Tensor logits = net.logits(h[0][count - 1]).contiguous();
      std::vector<float> values(logits.data_ptr<float>(),
                                logits.data_ptr<float>() + logits.numel());
      const std::int32_t next = pick_next(values, options, seen, rng);
      if (stops.count(next) != 0) break;
      // The id is stored before on_token is asked, so the id at which the callback returns false
      // is still part of the result.
      out.push_back(next);
      seen.insert(next);
      if (on_token && !on_token(next)) break;
      step_ids.assign(1, next);
    }
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
  return out;
}

Result<std::vector<SampledReply>> LanguageModel::sample(
    std::span<const std::int32_t> prompt, const GenerateOptions& options, int count,
    const std::function<bool(std::size_t row, std::int32_t id)>& ends) const {
  if (prompt.empty()) return Error::read_error("empty prompt");
  if (count < 1) return std::vector<SampledReply>{};
  Status valid = check_ids(prompt, config());
  if (!valid) return std::move(valid).error();
  std::vector<SampledReply> replies(static_cast<std::size_t>(count));
  try {
    torch::NoGradGuard no_grad;
    const LlamaNet& net = impl_->net;
    KvCache cache;
    const auto prompt_length = static_cast<std::int64_t>(prompt.size());
    torch::Tensor logits = prefill(net, prompt, cache).unsqueeze(0).expand({count, -1});
    // Every row starts from the prompt's cache; rows that end leave the batch.
    repeat_rows(cache, count);
    // active[i] is the reply that batch row i belongs to. The two numberings drift apart once a
    // reply ends and its row leaves the batch.
    std::vector<std::size_t> active(replies.size());
    std::iota(active.begin(), active.end(), 0);
    std::vector<std::mt19937_64> rngs;
    std::vector<std::unordered_set<std::int32_t>> seen;
    for (std::size_t row = 0; row < replies.size(); ++row) {
      // A generator per row keeps a reply's random draws independent of how many other rows are
      // still running.
      rngs.emplace_back(options.seed + row);
      seen.emplace_back(prompt.begin(), prompt.end());
    }
    const std::unordered_set<std::int32_t> stops(options.stop_ids.begin(), options.stop_ids.end());
    const std::int64_t limit =
        std::min<std::int64_t>(options.max_new, config().max_positions - prompt_length);
    for (std::int64_t n = 0; n < limit && !active.empty(); ++n) {
      const torch::Tensor logprobs = torch::log_softmax(logits, -1).contiguous();
      const torch::Tensor raw = logits.contiguous();
      std::vector<std::size_t> still;
      std::vector<std::int64_t> keep;
      std::vector<std::int64_t> next_ids;
      for (std::size_t i = 0; i < active.size(); ++i) {
        const std::size_t row = active[i];
        const float* row_logits = raw[static_cast<std::int64_t>(i)].data_ptr<float>();
        // A copy, because pick_next changes its input, while the reply's log-probability comes
        // from the untouched logits.
        std::vector<float> values(row_logits, row_logits + raw.size(1));
        const std::int32_t next = pick_next(values, options, seen[row], rngs[row]);
        SampledReply& reply = replies[row];
        // Added before the stop test so that a closing stop id counts in the sum, although it is
        // not put into reply.ids.
        reply.logprob += logprobs[static_cast<std::int64_t>(i)][next].item<double>();
        if (stops.count(next) != 0) {
          reply.stopped = true;
          continue;
        }
        reply.ids.push_back(next);
        seen[row].insert(next);
        if (ends && ends(row, next)) continue;
        still.push_back(row);
        keep.push_back(static_cast<std::int64_t>(i));
        next_ids.push_back(next);
      }
      // Leaving before the last forward pass saves a step whose logits nobody would read.
      if (still.empty() || n + 1 == limit) break;
      // `keep` holds batch rows and `still` holds reply numbers. If active is 0, 2, 3 and reply 2
      // ends, still is 0, 3 and keep is 0, 2; the cache must be cut down by keep to stay aligned
      // with next_ids.
      if (still.size() != active.size()) {
        const torch::Tensor rows = torch::tensor(keep, torch::kInt64);
        for (std::size_t layer = 0; layer < cache.keys.size(); ++layer) {
          cache.keys[layer] = cache.keys[layer].index_select(0, rows);
          cache.values[layer] = cache.values[layer].index_select(0, rows);
        }
      }
      active = std::move(still);
      const auto batch = static_cast<std::int64_t>(active.size());
      const torch::Tensor step = torch::tensor(next_ids, torch::kInt64).view({batch, 1});
      // Rows still running have all taken the same number of ids, so one position serves the whole
      // batch.
      const torch::Tensor at = torch::full({batch, 1}, cache.length, torch::kInt64);
      logits = net.logits(net.hidden(step, at, {}, &cache, false).select(1, 0));
    }
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
  return replies;
}

Result<std::vector<double>> LanguageModel::reply_logprobs(
    std::span<const std::int32_t> prompt,
    std::span<const std::vector<std::int32_t>> replies) const {
  if (prompt.empty()) return Error::read_error("empty prompt");
  Status valid = check_ids(prompt, config());
  if (!valid) return std::move(valid).error();
  std::size_t longest = 0;
  for (const auto& reply : replies) {
    Status fits = check_ids(reply, config());
    if (!fits) return std::move(fits).error();
    longest = std::max(longest, reply.size());
  }
  std::vector<double> sums(replies.size(), 0.0);
  // Without this return, a list of empty replies would go on to build a batch of width 0.
  if (longest == 0) return sums;
  if (static_cast<std::int64_t>(prompt.size() + longest) > config().max_positions)
    return Error::read_error("prompt and reply are longer than the model's context");
  try {
    torch::NoGradGuard no_grad;
    const LlamaNet& net = impl_->net;
    KvCache cache;
    const auto prompt_length = static_cast<std::int64_t>(prompt.size());
    // The prompt's last position predicts the first id of each reply, so this one distribution is
    // shared by them all.
    const torch::Tensor first = torch::log_softmax(prefill(net, prompt, cache), -1);
    // All replies in one batch, padded at their ends (padding comes after every id scored).
    const auto batch = static_cast<std::int64_t>(replies.size());
    const auto width = static_cast<std::int64_t>(longest);
    std::vector<std::int64_t> padded(static_cast<std::size_t>(batch * width), 0);
    for (std::size_t r = 0; r < replies.size(); ++r) {
      std::copy(replies[r].begin(), replies[r].end(),
                padded.begin() + static_cast<std::ptrdiff_t>(r * longest));
    }
    repeat_rows(cache, batch);
    const torch::Tensor input = torch::tensor(padded, torch::kInt64).view({batch, width});
    const torch::Tensor at = torch::arange(prompt_length, prompt_length + width, torch::kInt64)
                                 .view({1, width})
                                 .expand({batch, width});
    const torch::Tensor logprobs =
        torch::log_softmax(net.logits(net.hidden(input, at, {}, &cache, false)), -1);
    for (std::size_t r = 0; r < replies.size(); ++r) {
      const auto& reply = replies[r];
      if (reply.empty()) continue;
      double sum = first[reply[0]].item<double>();
      for (std::size_t j = 1; j < reply.size(); ++j) {
        // Output j - 1 of the batch predicts reply id j. For a reply 7, 8, 9 the terms are
        // first[7], then position 0 read at 8 and position 1 read at 9; outputs at the padding are
        // not read.
        sum += logprobs[static_cast<std::int64_t>(r)][static_cast<std::int64_t>(j - 1)][reply[j]]
                   .item<double>();
      }
      sums[r] = sum;
    }
  } catch (const c10::Error& e) {
    return torch_error(e);
  }
  return sums;
}

}  // namespace qnl::lm
