// Generation, scoring and re-ranking of replies.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/conditioned_model.h"
#include "model/reply_ranker.h"
#include "model/text_tokens.h"

namespace qnl::model {
namespace {

// Draws per word before a word passes the penalties, after which the reply ends.
constexpr int kMaxDrawAttempts = 48;
// Bounds on a request's work: replies are short, and candidates are drawn one after another.
constexpr size_t kMaxWords = 1000;     // named in the error below
constexpr size_t kMaxCandidates = 64;  // named in the error below

Error generation_error(const std::string& what) { return Error::internal("generation: " + what); }

struct Candidate {
  std::vector<uint32_t> words;
  double log_loss = 0.0;   // nats per token, end mark included
  double penalties = 0.0;  // the feedback's nats for the whole reply
  double score = -std::numeric_limits<double>::infinity();
};

// Past replies offered as candidates, and extra generated replies drawn when every
// candidate was ruled out by the user's judgments.
constexpr size_t kRetrievedCandidates = 16;
constexpr size_t kExtraDraws = 16;
// Spread of the choice among candidates of nearly equal score, so that asking again can
// give another good reply.
constexpr double kChoiceTemperature = 0.05;

bool repeats_trigram(std::span<const uint32_t> history, uint32_t word) {
  if (history.size() < 2) return false;
  const uint32_t a = history[history.size() - 2];
  const uint32_t b = history[history.size() - 1];
  for (size_t i = 2; i < history.size(); ++i) {
    if (history[i - 2] == a && history[i - 1] == b && history[i] == word) return true;
  }
  return false;
}

uint32_t line_break_id(const ModelData& data) { return data.vocabulary.id(kLineBreak); }

// Draws one word for `position`, or kEnd. Draws that the model cannot write (unknown
// word, start mark), that would end an empty reply, open it with a glued mark, open or
// double a line break, or repeat a three-word sequence are drawn again; the rest pass with
// exp(floor - penalty).
uint32_t draw_word(const ConditionedModel& model, const ReplyState& state, size_t position,
                   double backoff_scale, Rng& rng) {
  const Vocabulary& vocabulary = model.data().vocabulary;
  const uint32_t line_break = line_break_id(model.data());
  for (int attempt = 0; attempt < kMaxDrawAttempts; ++attempt) {
    const uint32_t word = model.draw(state.contexts, state.history, rng, backoff_scale);
    if (word == kUnknown || word == kBegin) continue;
    // A reply does not open with a mark that clings to a word before it ("," ".").
    if (position == 0 && word != kEnd && vocabulary.glued(word)) continue;
    if (word == kEnd) {
      if (position == 0) continue;
      return kEnd;
    }
    if (word == line_break && line_break != kUnknown &&
        (position == 0 || state.history.back() == line_break)) {
      continue;
    }
    if (repeats_trigram(state.history, word)) continue;
    const double excess = model.penalty(word, position) - model.penalty_floor();
    if (excess > 0.0 && rng.uniform() >= std::exp(-excess)) continue;
    return word;
  }
  return kEnd;
}

// Turns words into deltas for the caller, holding a line break back until a word follows
// it so that a reply never ends on one.
class Emitter {
 public:
  Emitter(const Vocabulary& vocabulary, const WordCallback& on_word, Generation& out)
      : vocabulary_(vocabulary),
        on_word_(on_word),
        out_(out),
        line_break_(vocabulary.id(kLineBreak)) {}

  // False once the callback asked to stop.
  bool push(uint32_t word) {
    if (line_break_ != kUnknown && word == line_break_) {
      pending_break_ = true;
      return true;
    }
    if (pending_break_) {
      pending_break_ = false;
      if (!emit(line_break_)) return false;
    }
    return emit(word);
  }

 private:
  bool emit(uint32_t word) {
    const std::string& token = vocabulary_.word(word);
    const bool after_break = !out_.words.empty() && out_.words.back() == kLineBreak;
    const std::string delta =
        join_piece(out_.words.empty(), after_break, token, vocabulary_.glued(word));
    out_.text += delta;
    out_.words.push_back(token);
    if (on_word_ && !on_word_(WordEvent{token, delta, out_.words.size() - 1})) {
      out_.stopped = true;
      return false;
    }
    return true;
  }

  const Vocabulary& vocabulary_;
  const WordCallback& on_word_;
  Generation& out_;
  uint32_t line_break_;
  bool pending_break_ = false;
};

// Draws one reply; with an emitter, hands each word over as soon as it is drawn.
Candidate draw_reply(const ConditionedModel& model, const GenerateOptions& options, Rng& rng,
                     Emitter* emitter) {
  Candidate c;
  ReplyState state = reply_state(model, {});
  double loss = 0.0;
  double penalties = 0.0;
  for (size_t position = 0;; ++position) {
    const uint32_t word = position < options.max_words
                              ? draw_word(model, state, position, options.backoff_scale, rng)
                              : kEnd;
    loss -=
        std::log(std::max(model.probability(state.contexts, state.history, word), kMinProbability));
    if (word == kEnd) break;
    penalties += model.penalty(word, 0);
    c.words.push_back(word);
    if (emitter != nullptr && !emitter->push(word)) break;
    model.advance(state.contexts, word);
    state.history.push_back(word);
  }
  const double tokens = static_cast<double>(c.words.size() + 1);
  c.log_loss = loss / tokens;
  c.penalties = penalties + model.length_penalty(c.words.size()) * tokens;
  c.score = -c.log_loss - c.penalties / tokens;
  return c;
}

// Scores a reply given as word ids, as draw_reply does.
Candidate score_reply(const ConditionedModel& model, std::vector<uint32_t> words) {
  Candidate c;
  c.words = std::move(words);
  ReplyState state = reply_state(model, {});
  double loss = 0.0;
  double penalties = 0.0;
  for (size_t i = 0; i <= c.words.size(); ++i) {
    const uint32_t word = i < c.words.size() ? c.words[i] : kEnd;
    loss -=
        std::log(std::max(model.probability(state.contexts, state.history, word), kMinProbability));
    if (word == kEnd) break;
    penalties += model.penalty(word, 0);
    model.advance(state.contexts, word);
    state.history.push_back(word);
  }
  const double tokens = static_cast<double>(c.words.size() + 1);
  c.log_loss = loss / tokens;
  c.penalties = penalties + model.length_penalty(c.words.size()) * tokens;
  c.score = -c.log_loss - c.penalties / tokens;
  return c;
}

}  // namespace

Result<Generation> generate(const Model& model, std::string_view situation,
                            const GenerateOptions& options, const WordCallback& on_word) {
  if (!model.trained()) return generation_error("the model is not trained");
  if (options.max_words == 0 || options.max_words > kMaxWords) {
    return generation_error("max_words must be 1 to 1000");
  }
  if (options.candidates == 0 || options.candidates > kMaxCandidates) {
    return generation_error("candidates must be 1 to 64");
  }
  if (!(options.backoff_scale >= 0.0 && options.backoff_scale <= 1.0)) {
    return generation_error("backoff_scale must be 0 to 1");
  }
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return tokenizer.error();
  const std::vector<std::string> terms = tokenizer->terms(situation);
  const ConditionedModel conditioned(model.data(), terms, options.feedback);
  const ReplyRanker ranker(model.data(), *tokenizer, situation, options.feedback);
  Rng rng(options.seed);
  Generation out;
  Emitter emitter(model.data().vocabulary, on_word, out);

  // Candidates: the user's own replies to the nearest situations (or, for an opening, to
  // any), replies the user accepted here, and replies drawn from the conditioned model.
  std::vector<RankedCandidate> pool = ranker.retrieved(kRetrievedCandidates, rng);
  for (RankedCandidate& c : ranker.accepted()) pool.push_back(std::move(c));
  const auto add_drawn = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Candidate c = draw_reply(conditioned, options, rng, nullptr);
      if (!c.words.empty()) pool.push_back({std::move(c.words), 0.0, -1});
    }
  };
  add_drawn(options.candidates);
  Candidate best;
  const auto choose = [&] {
    for (RankedCandidate& c : pool) {
      if (c.words.empty() || c.words.size() > options.max_words || !ranker.allowed(c.words))
        continue;
      Candidate scored = score_reply(conditioned, c.words);
      // Gumbel noise: a draw in proportion to exp(score / temperature).
      const double noise = -std::log(-std::log(std::max(rng.uniform(), 1e-12)));
      const double value =
          ranker.score(c, scored.log_loss, scored.penalties) + kChoiceTemperature * noise;
      if (value > best.score) {
        best = std::move(scored);
        best.score = value;
      }
    }
  };
  choose();
  if (best.words.empty()) {
    pool.clear();
    add_drawn(kExtraDraws);
    choose();
  }
  if (best.words.empty()) return generation_error("the model produced no words for this situation");
  for (uint32_t word : best.words) {
    if (!emitter.push(word)) break;
  }
  out.log_loss = best.log_loss;
  return out;
}

std::vector<double> score_candidates(const Model& model, std::string_view situation,
                                     std::span<const std::string> candidates,
                                     const Feedback& feedback) {
  std::vector<double> scores(candidates.size(), -std::numeric_limits<double>::infinity());
  if (!model.trained()) return scores;
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return scores;
  const std::vector<std::string> terms = tokenizer->terms(situation);
  const ConditionedModel conditioned(model.data(), terms, &feedback);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto tokens = tokenizer->message_tokens(candidates[i]);
    scores[i] = score_reply(conditioned, model.data().vocabulary.ids(tokens)).score;
  }
  return scores;
}

std::vector<size_t> rerank(const Model& model, std::string_view situation,
                           std::span<const std::string> candidates, const Feedback& feedback) {
  const std::vector<double> scores = score_candidates(model, situation, candidates, feedback);
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  return order;
}

double reply_log_loss(const Model& model, std::string_view situation, std::string_view reply) {
  if (!model.trained()) return std::numeric_limits<double>::infinity();
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return std::numeric_limits<double>::infinity();
  const std::vector<std::string> terms = tokenizer->terms(situation);
  const ConditionedModel conditioned(model.data(), terms, nullptr);
  const auto tokens = tokenizer->message_tokens(reply);
  return score_reply(conditioned, model.data().vocabulary.ids(tokens)).log_loss;
}

std::vector<double> next_word_probabilities(const Model& model, std::string_view situation,
                                            std::string_view reply_so_far) {
  if (!model.trained()) return {};
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return {};
  const std::vector<std::string> terms = tokenizer->terms(situation);
  const ConditionedModel conditioned(model.data(), terms, nullptr);
  const auto words = model.data().vocabulary.ids(tokenizer->message_tokens(reply_so_far));
  const ReplyState state = reply_state(conditioned, words);
  std::vector<double> p(model.data().vocabulary.size(), 0.0);
  for (uint32_t id = 0; id < p.size(); ++id) {
    if (id != kBegin) p[id] = conditioned.probability(state.contexts, state.history, id);
  }
  return p;
}

const std::vector<std::string>& vocabulary(const Model& model) {
  static const Vocabulary kEmpty;
  return model.trained() ? model.data().vocabulary.words() : kEmpty.words();
}

ModelCard model_card(const Model& model) {
  ModelCard card;
  if (!model.trained()) return card;
  const ModelData& m = model.data();
  card.hyperparameters = m.hyperparameters;
  card.vocabulary_size = m.vocabulary.size();
  card.ngram_counts = m.lm.ngram_counts();
  card.discounts = m.lm.discounts().values();
  card.retrieval_documents = m.retrieval.size();
  card.iters = m.figures.iters;
  card.train_units = m.figures.train_units;
  card.validation_units = m.figures.validation_units;
  card.train_tokens = m.figures.train_tokens;
  card.validation_tokens = m.figures.validation_tokens;
  card.final_train_loss = m.figures.final_train_loss;
  card.final_val_loss = m.figures.final_val_loss;
  return card;
}

}  // namespace qnl::model
