// Chooses what a reply says: the user's own replies to similar situations and generated
// replies are scored for relevance to the situation, agreement with the neighbours'
// replies, the style model's likelihood, the user's usual length and the user's judgments.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/model_data.h"
#include "model/rng.h"
#include "model/text_tokens.h"

namespace qnl::model {

// A reply under consideration, as word ids.
struct RankedCandidate {
  std::vector<uint32_t> words;
  double score = 0.0;
  int64_t source_doc = -1;  // the retrieved situation it answered, or -1 when generated
};

// The weights of the score's parts, chosen on held-out chat (bench/model/reply_quality_bench.py).
struct RankerWeights {
  double relevance = 3.0;     // F1 of the reply's content words against the situation's
  double association = 2.0;   // words the user answers such situations with
  double agreement = 3.0;     // overlap with the neighbours' replies
  double style = 0.3;         // mean log-probability per token under the conditioned model
  double length = 0.3;        // log-density of its length among the user's replies
  double opening_case = 0.5;  // log-share of the user's replies that open in the same case
  double accepted = 2.0;      // a reply the user accepted for this situation
  double feedback = 3.0;      // the judgments' penalties, in nats per token
};

// Scores candidates for one situation and one feedback. Holds references to the model
// data and the tokenizer, which must outlive it.
class ReplyRanker {
 public:
  ReplyRanker(const ModelData& data, Tokenizer& tokenizer, std::string_view situation,
              const Feedback* feedback, RankerWeights weights = {});

  // The user's replies to the nearest past situations (at most `k`), or, for an opening
  // line, `k` of the user's replies drawn at random.
  std::vector<RankedCandidate> retrieved(size_t k, Rng& rng) const;
  // Replies the user accepted for a situation like this one.
  std::vector<RankedCandidate> accepted() const;
  // False for a reply the user rejected for this situation, or one too close to it.
  bool allowed(std::span<const uint32_t> words) const;
  // The candidate's score, higher is better; `log_loss` in nats per token, `penalties`
  // the feedback's nats for the whole reply.
  double score(const RankedCandidate& candidate, double log_loss, double penalties) const;

 private:
  std::unordered_set<std::string> folded_words(std::span<const uint32_t> words) const;
  bool is_content(uint32_t word) const;

  const ModelData& data_;
  RankerWeights weights_;
  std::vector<Neighbour> neighbours_;
  std::unordered_set<std::string> situation_content_;
  std::unordered_map<uint32_t, double> association_;
  std::vector<std::vector<std::string>>
      rejected_;  // distinct folded words of replies rejected here
  std::vector<std::vector<uint32_t>> accepted_;
  double length_mean_ = 0.0;  // of log(1 + words) over the user's replies
  double length_sd_ = 1.0;
  double lowercase_share_ = 0.5;  // of the user's replies that open with a lowercase letter
};

// Lowercase ASCII letters; other bytes are kept.
std::string fold_word(std::string_view word);

}  // namespace qnl::model
