// LoRA training: packing (prompt → reply) pairs, the step loop with its time budget, the
// held-out loss and the stop at a step boundary.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>

#include "engine/adapter_io.h"
#include "engine/language_model.h"
#include "engine/language_model_impl.h"

namespace qnl::lm {
namespace {

using Clock = std::chrono::steady_clock;

// One row of seq_len tokens holding whole pairs; `reply` marks tokens the loss is taken on.
struct PackedRow {
  std::vector<std::int64_t> ids;
  // Numbers the pairs so that attention and loss stay within one pair; only equality matters.
  std::vector<std::int64_t> segments;
  // Restarts at 0 for each pair, so a pair sees the same positions wherever it lands in the row.
  std::vector<std::int64_t> positions;
  std::vector<bool> reply;
};

// The pair's tokens cut to fit one row: the reply's start is kept (up to 3/4 of the row), then
// as much of the prompt's end (where the turn opens) as fits.
void fit_pair(const TrainExample& example, int seq_len, std::vector<std::int64_t>& ids,
              std::vector<bool>& reply) {
  // With seq_len 100, a reply of 90 tokens is cut to its first 75 and leaves room for the last 25
  // prompt tokens. A reply of 10 leaves room for 90.
  const auto reply_room = static_cast<std::size_t>(std::max(1, seq_len * 3 / 4));
  const std::size_t reply_len = std::min(example.reply.size(), reply_room);
  const std::size_t prompt_len =
      std::min(example.prompt.size(), static_cast<std::size_t>(seq_len) - reply_len);
  ids.assign(example.prompt.end() - static_cast<std::ptrdiff_t>(prompt_len), example.prompt.end());
  ids.insert(ids.end(), example.reply.begin(),
             example.reply.begin() + static_cast<std::ptrdiff_t>(reply_len));
  reply.assign(prompt_len, false);
  reply.resize(prompt_len + reply_len, true);
}

// Fills rows greedily in the order given and never splits a pair. A pair that does not fit in the
// space left closes the row and opens the next, where it must fit because fit_pair caps it at
// seq_len. Pairs with an empty reply are dropped, so the result may be empty.
std::vector<PackedRow> pack(std::span<const TrainExample* const> examples, int seq_len,
                            std::int32_t pad_id) {
  std::vector<PackedRow> rows;
  PackedRow row;
  std::int64_t segment = 0;
  const auto flush = [&] {
    if (row.ids.empty()) return;
    // Padding is a segment of its own with no loss.
    const std::int64_t pad_segment = ++segment;
    std::int64_t pos = 0;
    while (row.ids.size() < static_cast<std::size_t>(seq_len)) {
      row.ids.push_back(pad_id);
      row.segments.push_back(pad_segment);
      row.positions.push_back(pos++);
      row.reply.push_back(false);
    }
    // Every stored row is exactly seq_len long, which make_batch relies on when it shapes its
    // tensors. The moved-from row is replaced so that the next one starts empty.
    rows.push_back(std::move(row));
    row = PackedRow{};
  };
  std::vector<std::int64_t> ids;
  std::vector<bool> reply;
  for (const TrainExample* example : examples) {
    if (example->reply.empty()) continue;
    fit_pair(*example, seq_len, ids, reply);
    if (row.ids.size() + ids.size() > static_cast<std::size_t>(seq_len)) flush();
    // Advancing after a possible flush keeps this number distinct from the padding segment just
    // written.
    ++segment;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      row.ids.push_back(ids[i]);
      row.segments.push_back(segment);
      row.positions.push_back(static_cast<std::int64_t>(i));
      row.reply.push_back(reply[i]);
    }
  }
  flush();
  return rows;
}

struct Batch {
  torch::Tensor ids, positions, mask, targets;  // targets: -100 where no loss
};

// Stacks the picked rows into [count, len] tensors and shifts the targets by one. `pick` must not
// be empty, as the row length comes from its first entry. The last prompt token is the first to
// carry a target, namely the first reply token.
Batch make_batch(const std::vector<PackedRow>& rows, std::span<const std::size_t> pick) {
  const auto count = static_cast<std::int64_t>(pick.size());
  const auto len = static_cast<std::int64_t>(rows[pick[0]].ids.size());
  std::vector<std::int64_t> ids, segments, positions, targets;
  for (const std::size_t r : pick) {
    const PackedRow& row = rows[r];
    ids.insert(ids.end(), row.ids.begin(), row.ids.end());
    segments.insert(segments.end(), row.segments.begin(), row.segments.end());
    positions.insert(positions.end(), row.positions.begin(), row.positions.end());
    for (std::int64_t t = 0; t < len; ++t) {
      // Position t predicts token t + 1 when that token is a reply token of the same pair.
      const bool learn = t + 1 < len && row.reply[t + 1] && row.segments[t + 1] == row.segments[t];
      targets.push_back(learn ? row.ids[t + 1] : -100);
    }
  }
  Batch batch;
  batch.ids = torch::tensor(ids, torch::kInt64).view({count, len});
  batch.positions = torch::tensor(positions, torch::kInt64).view({count, len});
  batch.mask = segment_causal_mask(torch::tensor(segments, torch::kInt64).view({count, len}));
  batch.targets = torch::tensor(targets, torch::kInt64).view({count * len});
  return batch;
}

// Mean cross-entropy over the batch's reply tokens; the head runs on those positions only.
torch::Tensor batch_loss(const LlamaNet& net, const Batch& batch, bool training) {
  const torch::Tensor hidden =
      net.hidden(batch.ids, batch.positions, batch.mask, nullptr, training);
  const torch::Tensor flat = hidden.reshape({-1, hidden.size(-1)});
  const torch::Tensor where = batch.targets.ne(-100).nonzero().squeeze(1);
  // A mean over no targets would be NaN, so such a batch reports 0; the held-out loss gives it no
  // weight.
  if (where.numel() == 0) return torch::zeros({}, torch::kFloat32);
  const torch::Tensor logits = net.logits(flat.index_select(0, where));
  return torch::cross_entropy_loss(logits, batch.targets.index_select(0, where));
}

// Linear warmup over about 5% of the steps, then cosine decay towards zero. With 100 steps, warmup
// is 5: step 0 uses a fifth of the rate, steps 4 and 5 the full rate, step 99 almost none. The
// training loop passes its current step count, so shortening the run also compresses the decay.
double learning_rate(const TrainOptions& options, int step, int steps) {
  const int warmup = std::max(1, static_cast<int>(std::lround(steps * 0.05)));
  if (step < warmup) return options.learning_rate * (step + 1) / warmup;
  const double progress = static_cast<double>(step - warmup) / std::max(1, steps - warmup);
  return options.learning_rate * 0.5 * (1.0 + std::cos(std::numbers::pi * progress));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Validates the input, packs the pairs into held-out and training rows, runs the optimizer loop
// and writes the adapter. Events go out once at the start, after each step and once at the end,
// and the last one is also the return value. A requested stop or a spent time budget still ends
// through the normal path, so the steps already done are saved.
Result<TrainEvent> LanguageModel::train(std::span<const TrainExample> examples,
                                        const TrainOptions& options,
                                        const std::function<void(const TrainEvent&)>& on_event,
                                        const std::function<bool()>& stop_requested) {
  if (options.batch < 1 || options.seq_len < 8 || options.rank < 1 || options.learning_rate <= 0) {
    return Error::read_error("training settings out of range");
  }
  // Positions restart per segment and stay below seq_len, so this one check keeps them all within
  // the model's range.
  if (options.seq_len > config().max_positions) {
    return Error::read_error("sequence length is longer than the model's context");
  }
  // Ids are used both for embedding lookups and as loss targets, so they are checked before any
  // tensor is built.
  for (const TrainExample& example : examples) {
    for (const auto* ids : {&example.prompt, &example.reply}) {
      for (const std::int32_t id : *ids) {
        if (id < 0 || id >= config().vocab_size) {
          return Error::read_error("token id " + std::to_string(id) + " is outside the vocabulary");
        }
      }
    }
  }
  // Checked before training, so a bad destination does not cost a whole run.
  Status destination = check_adapter_destination(options.out);
  if (!destination) return std::move(destination).error();
  const Clock::time_point started = Clock::now();
  try {
    LlamaNet& net = impl_->net;
    if (net.has_lora()) net.merge_lora();
    // The torch seed governs the fresh LoRA weights and dropout, while the separate generator
    // governs the shuffles.
    torch::manual_seed(options.seed);
    std::mt19937_64 rng(options.seed);

    std::vector<const TrainExample*> order;
    for (const TrainExample& example : examples) order.push_back(&example);
    // Shuffling before the split makes the held-out slice a random draw instead of the first
    // examples given.
    std::shuffle(order.begin(), order.end(), rng);
    // A small held-out slice: each of its batches costs about a third of a training step.
    const std::size_t val_count =
        order.size() >= 10 ? std::clamp<std::size_t>(order.size() / 20, 1, 24) : 0;
    // Fewer than 10 pairs hold out nothing; 10 hold out 1, 100 hold out 5, and 1000 are capped at
    // 24. The split is made on pairs before packing, so no row mixes the two sets.
    const std::vector<PackedRow> val_rows =
        pack(std::span(order).first(val_count), options.seq_len, options.pad_id);
    const std::vector<PackedRow> rows =
        pack(std::span(order).subspan(val_count), options.seq_len, options.pad_id);
    if (rows.empty()) return Error::read_error("no training pairs with a reply");

    const auto batch = static_cast<std::size_t>(options.batch);
    // Rounds up so that a partial batch counts: 10 rows in batches of 4 make 3 steps, and 1.5
    // epochs of those make 5. An explicit step count overrides the epochs.
    const int per_epoch = static_cast<int>((rows.size() + batch - 1) / batch);
    int steps = options.steps > 0
                    ? options.steps
                    : std::max(1, static_cast<int>(std::ceil(options.epochs * per_epoch)));
    const int eval_every = options.eval_every > 0 ? options.eval_every : std::max(1, steps / 10);

    // The pairs must exist before the optimizer is built, because it keeps the tensors it is
    // handed here.
    net.add_lora({options.rank, options.alpha, options.dropout});
    torch::optim::AdamW optimizer(net.lora_parameters(),
                                  torch::optim::AdamWOptions(options.learning_rate)
                                      .betas({0.9, 0.999})
                                      .eps(1e-8)
                                      .weight_decay(0.0));

    TrainEvent start;
    start.kind = TrainEvent::Kind::start;
    start.steps = steps;
    start.train_sequences = static_cast<int>(rows.size());
    start.val_sequences = static_cast<int>(val_rows.size());
    start.seconds_left = options.time_budget_seconds;
    if (on_event) on_event(start);

    // Weights each batch's mean by its token count, so the result is a mean per token. A mean of
    // 2.0 over 10 tokens and 1.0 over 30 gives 1.25, not 1.5. Dropout is off and no gradients are
    // recorded.
    const auto val_loss = [&]() {
      torch::NoGradGuard no_grad;
      double total = 0;
      double weight = 0;
      for (std::size_t at = 0; at < val_rows.size(); at += batch) {
        std::vector<std::size_t> pick;
        for (std::size_t r = at; r < std::min(val_rows.size(), at + batch); ++r) pick.push_back(r);
        const Batch b = make_batch(val_rows, pick);
        const double tokens = b.targets.ne(-100).sum().item<double>();
        total += batch_loss(net, b, false).item<double>() * tokens;
        weight += tokens;
      }
      return weight > 0 ? total / weight : 0.0;
    };

    std::vector<std::size_t> shuffled(rows.size());
    // Starting at the end forces a shuffle on the first pick.
    std::size_t cursor = shuffled.size();
    TrainEvent last;
    last.steps = steps;
    int done = 0;
    bool stopped = false;
    const Clock::time_point loop_start = Clock::now();
    while (done < steps) {
      // Asked only between steps, so an update is never left half applied.
      if (stop_requested && stop_requested()) {
        stopped = true;
        break;
      }
      std::vector<std::size_t> pick;
      while (pick.size() < batch) {
        // A batch may run over the end of one pass and continue in the next, freshly shuffled one.
        if (cursor == shuffled.size()) {
          std::iota(shuffled.begin(), shuffled.end(), 0);
          std::shuffle(shuffled.begin(), shuffled.end(), rng);
          cursor = 0;
        }
        pick.push_back(shuffled[cursor++]);
        // With fewer rows than the batch size, a step takes each row once instead of repeating
        // rows to fill up.
        if (pick.size() == rows.size()) break;
      }
      const double lr = learning_rate(options, done, steps);
      for (auto& group : optimizer.param_groups()) {
        static_cast<torch::optim::AdamWOptions&>(group.options()).lr(lr);
      }
      // backward adds to existing gradients, so those of the previous step must be cleared first.
      optimizer.zero_grad();
      const torch::Tensor loss = batch_loss(net, make_batch(rows, pick), true);
      loss.backward();
      // Limits the combined gradient norm to 1.0; it has to sit between backward and the update to
      // have an effect.
      torch::nn::utils::clip_grad_norm_(net.lora_parameters(), 1.0);
      optimizer.step();
      ++done;

      TrainEvent event;
      event.step = done;
      event.train_loss = loss.item<double>();
      event.learning_rate = lr;
      if (!val_rows.empty() && (done % eval_every == 0 || done == steps))
        event.val_loss = val_loss();
      // The budget counts from before packing and setup, while the time per step averages the loop
      // alone, including its validation passes.
      const double elapsed = seconds_since(started);
      const double per_step = seconds_since(loop_start) / done;
      // After the first few steps, cap the run to what fits the budget.
      if (done == std::min(3, steps) && options.time_budget_seconds > 0) {
        // With a budget of 60 s, 6 s elapsed and 2 s per step after 3 steps, 27 more fit, making
        // 30. The clamp never raises the planned count, and it ends the run at once if the budget
        // is already spent.
        const int fits =
            done + static_cast<int>((options.time_budget_seconds - elapsed) / per_step);
        steps = std::clamp(fits, done, steps);
      } else if (options.time_budget_seconds > 0 &&
                 elapsed + per_step > options.time_budget_seconds) {
        // Later on, the run ends as soon as one more average step would go past the budget.
        steps = done;
      }
      // The step count may have been cut to this step after the regular validation test above, so
      // the final step gets its held-out loss here.
      if (done == steps && !event.val_loss && !val_rows.empty()) event.val_loss = val_loss();
      event.steps = steps;
      event.seconds_left = per_step * (steps - done);
      if (on_event) on_event(event);
      last = event;
    }

    // Starts from the last step's event, so the closing event keeps its losses.
    TrainEvent finish = last;
    finish.kind = TrainEvent::Kind::done;
    finish.step = done;
    finish.steps = steps;
    finish.seconds_left = 0;
    finish.stopped = stopped;
    // A stop before the first step leaves the fresh pairs untrained, so nothing is written.
    if (done > 0) {
      Status wrote = write_adapter(net, options.base_model_name, options.out);
      if (!wrote) return std::move(wrote).error();
      finish.adapter_written = true;
    }
    if (on_event) on_event(finish);
    return finish;
  } catch (const c10::Error& e) {
    return Error::internal(e.what_without_backtrace());
  }
}

}  // namespace qnl::lm
