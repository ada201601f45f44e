#include "model/reply_ranker.h"

#include <algorithm>
#include <cmath>

namespace qnl::model {
namespace {

// Past situations whose replies are candidates and vote on what the reply says.
constexpr size_t kNeighbours = 16;
// The most frequent words carry no topic (function words, common marks).
constexpr uint32_t kCommonWords = 100;
// Rarest situation terms whose past replies teach the word association, and how many of
// each term's most recent situations are read.
constexpr size_t kAssociationTerms = 6;
constexpr size_t kAssociationDocs = 200;
// Replies read for the length distribution (spread over the index).
constexpr size_t kLengthSample = 4096;
// Situations this alike (Jaccard of their terms) count as the same one for judgments.
constexpr double kSameSituation = 0.8;
// A reply sharing this much of its words with a rejected one is too close to it.
constexpr double kTooClose = 0.6;

double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.empty() && b.empty()) return 1.0;
  size_t shared = 0;
  for (const auto& w : a) shared += b.count(w);
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

std::unordered_set<std::string> term_set(Tokenizer& tokenizer, std::string_view text) {
  auto terms = tokenizer.terms(text);
  return {terms.begin(), terms.end()};
}

bool has_alnum(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9') ||
           (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// F1 of two bags of word ids.
double bag_f1(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  if (a.empty() || b.empty()) return 0.0;
  std::vector<uint32_t> x(a.begin(), a.end());
  std::vector<uint32_t> y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  size_t shared = 0;
  for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    if (x[i] == y[j]) {
      ++shared, ++i, ++j;
    } else if (x[i] < y[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  if (shared == 0) return 0.0;
  return 2.0 * static_cast<double>(shared) / static_cast<double>(x.size() + y.size());
}

// -1 when the reply's first letter is lowercase, 1 when uppercase, 0 without a cased letter.
int opening_case(const Vocabulary& vocabulary, std::span<const uint32_t> words) {
  for (uint32_t w : words) {
    if (w >= vocabulary.size()) continue;
    for (char c : vocabulary.word(w)) {
      if (c >= 'a' && c <= 'z') return -1;
      if (c >= 'A' && c <= 'Z') return 1;
    }
  }
  return 0;
}

}  // namespace

std::string fold_word(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ReplyRanker::ReplyRanker(const ModelData& data, Tokenizer& tokenizer, std::string_view situation,
                         const Feedback* feedback, RankerWeights weights)
    : data_(data), weights_(weights) {
  const Hyperparameters& h = data.hyperparameters;
  const std::vector<std::string> terms = tokenizer.terms(situation);
  if (!terms.empty() && data.retrieval.size() > 0) {
    RetrievalSearch search(data.retrieval, {h.bm25_k1, h.bm25_b});
    neighbours_ = search.search(terms, kNeighbours);
  }
  // The situation's topic words: those that are not among the user's most common words.
  std::vector<std::pair<size_t, std::string>> rare;
  for (const std::string& term : terms) {
    const uint32_t id = data.vocabulary.id(term);
    if ((id != kUnknown && id < kFirstWord + kCommonWords) || !has_alnum(term)) continue;
    if (situation_content_.insert(term).second)
      rare.emplace_back(data.retrieval.document_frequency(term), term);
  }
  // Word association: the words of the user's replies to past situations that held the
  // situation's rarest known terms, above their everyday share of replies.
  std::sort(rare.begin(), rare.end());
  size_t used = 0;
  const double docs_total = std::max<double>(1.0, static_cast<double>(data.retrieval.size()));
  std::unordered_map<uint32_t, double> reply_docs;  // replies holding each word, per term
  for (const auto& [df, term] : rare) {
    if (df == 0 || used == kAssociationTerms) continue;
    ++used;
    const auto docs = data.retrieval.documents_with(term, kAssociationDocs);
    std::unordered_set<uint32_t> seen;
    for (uint32_t doc : docs) {
      seen.clear();
      for (uint32_t w : data.retrieval.reply(doc)) {
        if (is_content(w) && seen.insert(w).second)
          reply_docs[w] += 1.0 / static_cast<double>(docs.size());
      }
    }
  }
  for (const auto& [w, share] : reply_docs) {
    // Above the everyday chance that a reply holds w, estimated from its reply count.
    const double everyday = std::min(1.0, data.reply_counts[w] / docs_total);
    const double lift = share / static_cast<double>(used) - everyday;
    if (lift > 0.0) association_[w] = std::min(1.0, lift);
  }
  // The user's reply lengths.
  const size_t docs = data.retrieval.size();
  if (docs > 0) {
    const size_t step = std::max<size_t>(1, docs / kLengthSample);
    double sum = 0.0;
    double squares = 0.0;
    double n = 0.0;
    double lower = 1.0;  // add-one counts of lowercase and uppercase openings
    double upper = 1.0;
    for (size_t d = 0; d < docs; d += step) {
      const auto reply = data.retrieval.reply(static_cast<uint32_t>(d));
      if (const int opening = opening_case(data.vocabulary, reply); opening != 0)
        (opening < 0 ? lower : upper) += 1.0;
      const double x = std::log1p(static_cast<double>(reply.size()));
      sum += x;
      squares += x * x;
      n += 1.0;
    }
    length_mean_ = sum / n;
    lowercase_share_ = lower / (lower + upper);
    length_sd_ = std::max(0.3, std::sqrt(std::max(0.0, squares / n - length_mean_ * length_mean_)));
  }
  if (feedback == nullptr) return;
  const auto here = term_set(tokenizer, situation);
  for (const Example& judged : feedback->rejected) {
    if (jaccard(here, term_set(tokenizer, judged.situation)) < kSameSituation) continue;
    std::vector<std::string> folded;
    for (const Token& t : tokenizer.message_tokens(judged.reply)) {
      if (t.text != kLineBreak) folded.push_back(fold_word(t.text));
    }
    std::sort(folded.begin(), folded.end());
    folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
    rejected_.push_back(std::move(folded));
  }
  for (const Example& judged : feedback->accepted) {
    if (jaccard(here, term_set(tokenizer, judged.situation)) < kSameSituation) continue;
    auto ids = data.vocabulary.ids(tokenizer.message_tokens(judged.reply));
    if (!ids.empty() && std::find(ids.begin(), ids.end(), kUnknown) == ids.end())
      accepted_.push_back(std::move(ids));
  }
}

bool ReplyRanker::is_content(uint32_t word) const {
  return word >= kFirstWord + kCommonWords && word < data_.vocabulary.size() &&
         has_alnum(data_.vocabulary.word(word));
}

std::unordered_set<std::string> ReplyRanker::folded_words(std::span<const uint32_t> words) const {
  std::unordered_set<std::string> out;
  for (uint32_t w : words) {
    if (w < data_.vocabulary.size() && data_.vocabulary.word(w) != kLineBreak) {
      out.insert(fold_word(data_.vocabulary.word(w)));
    }
  }
  return out;
}

std::vector<RankedCandidate> ReplyRanker::retrieved(size_t k, Rng& rng) const {
  std::vector<RankedCandidate> out;
  const auto usable = [&](std::span<const uint32_t> reply) {
    return !reply.empty() && std::find(reply.begin(), reply.end(), kUnknown) == reply.end();
  };
  if (!neighbours_.empty()) {
    for (const Neighbour& n : neighbours_) {
      if (out.size() == k) break;
      const auto reply = data_.retrieval.reply(n.doc);
      if (usable(reply)) out.push_back({{reply.begin(), reply.end()}, 0.0, n.doc});
    }
    return out;
  }
  const size_t docs = data_.retrieval.size();
  for (size_t i = 0; i < k && docs > 0; ++i) {
    const auto doc = static_cast<uint32_t>(rng.below(docs));
    const auto reply = data_.retrieval.reply(doc);
    if (usable(reply)) out.push_back({{reply.begin(), reply.end()}, 0.0, doc});
  }
  return out;
}

std::vector<RankedCandidate> ReplyRanker::accepted() const {
  std::vector<RankedCandidate> out;
  for (const auto& words : accepted_) out.push_back({words, weights_.accepted, -1});
  return out;
}

bool ReplyRanker::allowed(std::span<const uint32_t> words) const {
  if (rejected_.empty()) return true;
  const auto mine = folded_words(words);
  for (const auto& rejected : rejected_) {
    const std::unordered_set<std::string> theirs(rejected.begin(), rejected.end());
    if (jaccard(mine, theirs) >= kTooClose) return false;
  }
  return true;
}

double ReplyRanker::score(const RankedCandidate& candidate, double log_loss,
                          double penalties) const {
  const auto& words = candidate.words;
  const double tokens = static_cast<double>(words.size() + 1);
  double total = candidate.score;  // a prior the candidate came with (an accepted reply)
  total += weights_.style * -log_loss - weights_.feedback * penalties / tokens;
  const double z = (std::log1p(static_cast<double>(words.size())) - length_mean_) / length_sd_;
  total += weights_.length * -0.5 * z * z;
  if (const int opening = opening_case(data_.vocabulary, words); opening != 0) {
    total +=
        weights_.opening_case * std::log(opening < 0 ? lowercase_share_ : 1.0 - lowercase_share_);
  }
  if (neighbours_.empty()) return total;
  // Relevance: the reply's topic words against the situation's.
  std::unordered_set<std::string> content;
  double associated = 0.0;
  for (uint32_t w : words) {
    if (!is_content(w)) continue;
    if (content.insert(fold_word(data_.vocabulary.word(w))).second) {
      if (const auto found = association_.find(w); found != association_.end())
        associated += found->second;
    }
  }
  if (!content.empty() && !situation_content_.empty()) {
    size_t shared = 0;
    for (const auto& w : content) shared += situation_content_.count(w);
    total += weights_.relevance * 2.0 * static_cast<double>(shared) /
             static_cast<double>(content.size() + situation_content_.size());
  }
  if (!content.empty())
    total += weights_.association * associated / static_cast<double>(content.size());
  // Agreement: what the user said to the other similar situations.
  const double best = neighbours_.front().score;
  double agreement = 0.0;
  double weight = 0.0;
  for (const Neighbour& n : neighbours_) {
    if (static_cast<int64_t>(n.doc) == candidate.source_doc) continue;
    const double w = n.score / best;
    agreement += w * bag_f1(words, data_.retrieval.reply(n.doc));
    weight += w;
  }
  if (weight > 0.0) total += weights_.agreement * agreement / weight;
  return total;
}

}  // namespace qnl::model
