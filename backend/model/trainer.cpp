// Training: the user's writing is cut into replies and sentences, a share is held out, and
// the rest is counted in batches. Each step scores its batch before counting it (the loss
// on data the model has not seen yet) and the held-out set after.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "model/model_data.h"
#include "model/text_tokens.h"

namespace qnl::model {
namespace {

// A reply or a sentence: the unit the model learns and is scored on.
struct Unit {
  std::vector<Token> tokens;
  std::vector<uint32_t> words;
  std::vector<std::string> terms;  // of the situation a reply answered
  bool reply = false;
  size_t example = std::numeric_limits<size_t>::max();
};

// Eval needs a few held-out situations even when the held-out share would give fewer.
constexpr size_t kMinHeldOutSituations = 5;
constexpr double kMaxUnknownShare = 0.5;
// A step's loss over a single reply says more about that reply than about the model.
constexpr size_t kMinBatchUnits = 4;
// Scoring threads; counting stays on one. Below this many units a thread costs more than it saves.
constexpr unsigned kMaxScoringThreads = 4;
constexpr size_t kMinUnitsPerThread = 64;

Error training_error(const std::string& what) { return Error::internal("training: " + what); }

}  // namespace

Status check_hyperparameters(const Hyperparameters& h) {
  if (h.order < 2 || h.order > 6) return Error::internal("order must be 2 to 6");
  if (h.max_steps == 0) return Error::internal("max_steps must be at least 1");
  if (!(h.validation_fraction > 0.0 && h.validation_fraction < 1.0)) {
    return Error::internal("validation_fraction must lie between 0 and 1");
  }
  if (h.max_validation_units == 0)
    return Error::internal("max_validation_units must be at least 1");
  if (h.max_vocabulary == 0 || h.max_vocabulary > (1u << 24))
    return Error::internal("max_vocabulary must be 1 to 2^24");
  if (h.neighbours > 256) return Error::internal("neighbours must be at most 256");
  if (h.local_order < 2 || h.local_order > 3) return Error::internal("local_order must be 2 or 3");
  if (!(h.local_strength > 0.0 && std::isfinite(h.local_strength)))
    return Error::internal("local_strength must be positive");
  if (!(h.bm25_k1 >= 0.0 && std::isfinite(h.bm25_k1)))
    return Error::internal("bm25_k1 must not be negative");
  if (!(h.bm25_b >= 0.0 && h.bm25_b <= 1.0)) return Error::internal("bm25_b must be 0 to 1");
  return Ok{};
}

namespace {

// The units of the data, in input order: replies first, then the sentences of each writing.
std::vector<Unit> cut_units(const TrainingData& data, Tokenizer& tokenizer) {
  std::vector<Unit> units;
  units.reserve(data.examples.size() + data.writings.size());
  for (size_t i = 0; i < data.examples.size(); ++i) {
    Unit unit;
    unit.tokens = tokenizer.message_tokens(data.examples[i].reply);
    if (unit.tokens.empty()) continue;
    unit.terms = tokenizer.terms(data.examples[i].situation);
    unit.reply = true;
    unit.example = i;
    units.push_back(std::move(unit));
  }
  for (const std::string& text : data.writings) {
    for (auto& sentence : tokenizer.sentences(text)) {
      Unit unit;
      unit.tokens = std::move(sentence);
      units.push_back(std::move(unit));
    }
  }
  return units;
}

void shuffle(std::vector<size_t>& items, Rng& rng) {
  for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[rng.below(i)]);
}

// Splits unit indices into held-out and training sets, both in a seeded random order.
// Replies that answered a message are held out in their own share so that some always are.
void split(const std::vector<Unit>& units, const Hyperparameters& h, Rng& rng,
           std::vector<size_t>& held_out, std::vector<size_t>& training) {
  std::vector<size_t> situated;
  std::vector<size_t> other;
  for (size_t i = 0; i < units.size(); ++i)
    (units[i].terms.empty() ? other : situated).push_back(i);
  shuffle(situated, rng);
  shuffle(other, rng);
  const auto share = [&](size_t n) {
    return static_cast<size_t>(std::llround(h.validation_fraction * n));
  };
  const size_t total = units.size();
  const size_t min_situated = std::min(kMinHeldOutSituations, situated.size() / 2);
  const size_t budget = std::clamp<size_t>(std::max(share(total), min_situated), 1,
                                           std::min(h.max_validation_units, total - 1));
  const size_t from_situated =
      std::min({std::max(share(situated.size()), min_situated), budget, situated.size()});
  // With two or more units, `budget` is at least 1 and one of the two kinds can fill it.
  const size_t from_other = std::min(budget - from_situated, other.size());
  held_out.assign(situated.begin(), situated.begin() + static_cast<std::ptrdiff_t>(from_situated));
  held_out.insert(held_out.end(), other.begin(),
                  other.begin() + static_cast<std::ptrdiff_t>(from_other));
  training.assign(situated.begin() + static_cast<std::ptrdiff_t>(from_situated), situated.end());
  training.insert(training.end(), other.begin() + static_cast<std::ptrdiff_t>(from_other),
                  other.end());
  shuffle(training, rng);
}

// Scores units against the counts so far.
class Scorer {
 public:
  Scorer(const KnCounts& counts, const RetrievalIndex& index, const Hyperparameters& h,
         BaseDistribution base)
      : counts_(counts), index_(index), h_(h), search_(index, {h.bm25_k1, h.bm25_b}), base_(base) {}

  // Call whenever the counts changed.
  void refresh() { discounts_ = counts_.discounts(); }

  double loss(const Unit& unit) {
    LocalModel local;
    if (!unit.terms.empty() && h_.neighbours > 0) {
      const auto neighbours = search_.search(unit.terms, h_.neighbours);
      local = LocalModel(index_, neighbours, h_.local_order, h_.local_strength);
    }
    return sequence_log_loss(counts_, discounts_, base_, h_.order, local, unit.words);
  }

 private:
  const KnCounts& counts_;
  const RetrievalIndex& index_;
  const Hyperparameters& h_;
  RetrievalSearch search_;
  BaseDistribution base_;
  Discounts discounts_;
};

// Scores many units on several threads, each with a scorer of its own. Losses are kept per
// unit and summed in unit order, so the total does not depend on the number of threads.
class ParallelScorer {
 public:
  ParallelScorer(const KnCounts& counts, const RetrievalIndex& index, const Hyperparameters& h,
                 BaseDistribution base) {
    const unsigned threads =
        std::clamp(std::thread::hardware_concurrency(), 1u, kMaxScoringThreads);
    scorers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) scorers_.emplace_back(counts, index, h, base);
  }

  // Call whenever the counts changed.
  void refresh() {
    for (Scorer& s : scorers_) s.refresh();
  }

  // The summed loss of units[indices[begin..end)].
  double loss(const std::vector<Unit>& units, const std::vector<size_t>& indices, size_t begin,
              size_t end) {
    const size_t n = end - begin;
    losses_.assign(n, 0.0);
    const size_t threads = std::clamp<size_t>(n / kMinUnitsPerThread, 1, scorers_.size());
    const auto work = [&](size_t t) {
      for (size_t i = t * n / threads; i < (t + 1) * n / threads; ++i) {
        losses_[i] = scorers_[t].loss(units[indices[begin + i]]);
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    double total = 0.0;
    for (double x : losses_) total += x;
    return total;
  }

 private:
  std::vector<Scorer> scorers_;
  std::vector<double> losses_;
};

}  // namespace

Result<TrainedModel> train_model(const TrainingData& data, const Hyperparameters& h,
                                 const TrainObserver& observer) {
  if (auto checked = check_hyperparameters(h); !checked)
    return training_error(checked.error().message);
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return tokenizer.error();
  std::vector<Unit> units = cut_units(data, *tokenizer);
  if (units.size() < 2) {
    return training_error("not enough writing: " + std::to_string(units.size()) +
                          " replies or sentences with words, at least 2 needed");
  }

  Rng rng(derive_seed(h.seed, 1));
  std::vector<size_t> held_out;
  std::vector<size_t> training;
  split(units, h, rng, held_out, training);

  VocabularyCounter counter;
  for (size_t i : training) {
    for (const Token& token : units[i].tokens) counter.add(token);
  }
  auto model_data = std::make_shared<ModelData>();
  ModelData& m = *model_data;
  m.hyperparameters = h;
  m.vocabulary = counter.finish(h.max_vocabulary);
  const uint32_t vocabulary_size = m.vocabulary.size();
  // Held-out text brings words the training text never had; they all read as the unknown
  // word, which so gets the share of new words the user's own writing shows.
  const double unknown_share = std::clamp(
      counter.once_share(), 1.0 / static_cast<double>(vocabulary_size - 1), kMaxUnknownShare);
  TrainPlan plan;
  for (Unit& unit : units) {
    unit.words = m.vocabulary.ids(unit.tokens);
    unit.tokens = {};
  }
  for (size_t i : training) plan.train_tokens += units[i].words.size() + 1;
  for (size_t i : held_out) plan.validation_tokens += units[i].words.size() + 1;
  plan.iters = std::clamp<size_t>(training.size() / kMinBatchUnits, 1, h.max_steps);
  plan.train_units = training.size();
  plan.validation_units = held_out.size();
  plan.vocabulary_size = vocabulary_size;
  if (observer.on_start) observer.on_start(plan);

  KnCounts counts(h.order);
  m.reply_counts.assign(vocabulary_size, 0);
  m.writing_counts.assign(vocabulary_size, 0);
  ParallelScorer scorer(counts, m.retrieval, h,
                        BaseDistribution::make(vocabulary_size, unknown_share));
  TrainStep report;
  report.iters = plan.iters;
  for (size_t step = 0; step < plan.iters; ++step) {
    const size_t begin = step * training.size() / plan.iters;
    const size_t end = (step + 1) * training.size() / plan.iters;
    scorer.refresh();
    const double batch_loss = scorer.loss(units, training, begin, end);
    uint64_t batch_tokens = 0;
    for (size_t b = begin; b < end; ++b) batch_tokens += units[training[b]].words.size() + 1;
    for (size_t b = begin; b < end; ++b) {
      const Unit& unit = units[training[b]];
      counts.add_sequence(unit.words);
      if (unit.reply) m.retrieval.add(unit.terms, unit.words);
      auto& register_counts = unit.reply ? m.reply_counts : m.writing_counts;
      for (uint32_t word : unit.words) ++register_counts[word];
    }
    scorer.refresh();
    const double validation_loss = scorer.loss(units, held_out, 0, held_out.size());

    report.step = step + 1;
    report.train_loss = batch_loss / static_cast<double>(batch_tokens);
    report.val_loss = validation_loss / static_cast<double>(plan.validation_tokens);
    report.tokens_seen += batch_tokens;
    if (observer.on_step && !observer.on_step(report)) return training_error("cancelled");
  }

  m.lm = KnModel::freeze(counts, vocabulary_size, unknown_share);
  m.figures = {plan.iters,        plan.train_units,       plan.validation_units,
               plan.train_tokens, plan.validation_tokens, report.train_loss,
               report.val_loss};
  compute_formality(m);

  TrainedModel result;
  for (size_t i : held_out) {
    if (units[i].reply) result.held_out_examples.push_back(units[i].example);
  }
  std::sort(result.held_out_examples.begin(), result.held_out_examples.end());
  result.final_train_loss = report.train_loss;
  result.final_val_loss = report.val_loss;
  result.model = Model(std::move(model_data));
  return result;
}

}  // namespace qnl::model
