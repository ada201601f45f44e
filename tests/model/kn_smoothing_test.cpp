/*
 * Checks the mathematics beneath generation: n-gram counts, the discounts taken from them, the
 * frozen model, the mixture with retrieved replies, and the full conditioned model. A small corpus
 * of numeric word ids keeps the counts checkable by hand. Two properties recur: probabilities over
 * the whole vocabulary sum to one, and random draws occur as often as those probabilities say.
 * Contexts are always started from a store and advanced word by word through that same store
 * before a probability is asked for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "model/kn_counts.h"
#include "model/kn_model.h"
#include "model/local_model.h"
#include "model/vocabulary.h"
#include "model_fixtures.h"

namespace qnl::model {
namespace {

// Word ids of a small made-up corpus: a=3, b=4, … h=10; id 11 is in the vocabulary but
// never counted.
constexpr uint32_t a = 3, b = 4, c = 5, d = 6, e = 7, f = 8, g = 9, h = 10, never = 11;
// Ids 0 to 11: three reserved marks, the eight words a to h, and the one that is never counted.
constexpr uint32_t kVocabulary = 12;

const std::vector<std::vector<uint32_t>> kCorpus = {
    {a, b, c},    {a, b, c, d}, {d, b, c},     {a, b, e},    {f, g, h, a, b, c},
    {c, c, c, c}, {g, h},       {a, kUnknown}, {e, f, g, h}, {b, a, b, a, b, a},
};

// The order is the longest n-gram length kept, so the corpus has to be counted afresh for each
// order tested.
KnCounts count_corpus(size_t order) {
  KnCounts counts(order);
  for (const auto& sequence : kCorpus) counts.add_sequence(sequence);
  return counts;
}

// The contexts after the start mark and `history`.
template <typename Store>
std::vector<uint32_t> contexts_after(const Store& store, size_t order,
                                     const std::vector<uint32_t>& history) {
  std::vector<uint32_t> contexts = start_contexts(store, order);
  // Each step updates the contexts in place from the previous ones, so the words must be fed in
  // the order they were written.
  for (uint32_t w : history) advance_contexts(store, std::span<uint32_t>(contexts), w);
  return contexts;
}

TEST(KneserNey, ProbabilitiesSumToOneOverTheVocabularyAndFrozenMatchesCounts) {
  const std::map<std::string, std::vector<uint32_t>> histories = {
      {"reply start", {}},
      {"after a frequent word", {a}},
      {"inside a seen phrase", {a, b}},
      {"long seen context", {f, g, h, a}},
      {"after a word never counted", {never}},
      {"after the unknown word", {kUnknown}},
      {"unseen combination", {h, c, e, d}},
      {"repeated word", {c, c, c}},
  };
  for (size_t order = 2; order <= 5; ++order) {
    const KnCounts counts = count_corpus(order);
    const Discounts discounts = counts.discounts();
    const BaseDistribution base = BaseDistribution::make(kVocabulary, 0.1);
    // freeze works on a separate copy, because the original counts are still needed below to
    // compute the reference probabilities.
    KnCounts spent = counts;
    // Vocabulary size and the 0.1 must equal those given to the base distribution above, or the
    // two sides would differ at the lowest level.
    const KnModel frozen = KnModel::freeze(spent, kVocabulary, 0.1);
    for (const auto& [name, history] : histories) {
      // Contexts are looked up in a particular store, so the same history is walked once for the
      // counts and once for the frozen model.
      const auto dynamic_contexts = contexts_after(counts, order, history);
      const auto frozen_contexts = contexts_after(frozen, order, history);
      double total = 0.0;
      for (uint32_t w = 0; w < kVocabulary; ++w) {
        const double p = kn_probability(counts, discounts, dynamic_contexts, w, base.of(w));
        EXPECT_NEAR(frozen.probability(frozen_contexts, w), p, 1e-12)
            << name << " order " << order << " word " << w;
        // The start mark only ever precedes a reply, so its probability is exactly zero.
        // Everything else stays above zero, even the word never counted, because some weight
        // always reaches the base distribution.
        if (w == kBegin) {
          EXPECT_EQ(p, 0.0) << name;
        } else {
          EXPECT_GT(p, 0.0) << name << " order " << order << " word " << w;
        }
        total += p;
      }
      EXPECT_NEAR(total, 1.0, 1e-9) << name << " order " << order;
    }
  }
}

TEST(KneserNey, AdjustedCountsAreRawAtTheTopAndContinuationBelow) {
  KnCounts counts(3);
  counts.add_sequence(std::vector<uint32_t>{a, b, c});
  counts.add_sequence(std::vector<uint32_t>{d, b, c});
  counts.add_sequence(std::vector<uint32_t>{a, b, c});
  // Follows child links from the root, one word at a time from left to right. Once a link is
  // missing the result stays kNoNode, so no child is asked of a node that does not exist.
  const auto node = [&](std::vector<uint32_t> words) {
    uint32_t n = kRoot;
    for (uint32_t w : words) {
      n = n == kNoNode ? kNoNode : counts.child(n, w);
    }
    return n;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> ngram;
    uint32_t count;
  };
  // Full-length n-grams and those beginning with the start mark keep their raw counts, since
  // nothing longer lies to their left. The others count distinct left neighbours: "b c" occurs
  // three times but only after a and d, which gives 2, and c follows b alone, which gives 1.
  const Case cases[] = {
      {"trigram: raw count", {a, b, c}, 2},
      {"trigram ending the reply: raw", {b, c, kEnd}, 3},
      {"bigram after the start mark: raw", {kBegin, a}, 2},
      {"trigram after the start mark: raw", {kBegin, a, b}, 2},
      {"bigram: distinct words before it (a, d)", {b, c}, 2},
      {"bigram seen after one word only", {c, kEnd}, 1},
      {"unigram: distinct words before it (a, d)", {b}, 2},
      {"unigram: one word before it (b)", {c}, 1},
      {"unigram after the start mark only", {a}, 1},
  };
  for (const Case& k : cases) {
    const uint32_t n = node(k.ngram);
    ASSERT_NE(n, kNoNode) << k.name;
    EXPECT_EQ(counts.count(n), k.count) << k.name;
  }
  // Only c follows b, and its adjusted count is 2, so the total is 2 and exactly one follower
  // falls in the group counted twice.
  const ContextStats& after_b = counts.stats(node({b}));
  EXPECT_EQ(after_b.total, 2u);  // "b c" counted by its two left words
  EXPECT_EQ(after_b.twice, 1u);
}

TEST(KneserNey, DiscountsFollowCountsOfCounts) {
  struct Case {
    const char* name;
    // Position i holds how many n-grams were counted i times; position 0 is not used by the
    // formulas.
    CountOfCounts n;
    // The discounts for counts of one, two, and three or more. With no n-gram counted three times,
    // D3 would divide by zero and takes its fallback 1.5, while D2 = 2 - 3Y*0/5 = 2 remains valid.
    std::array<double, 3> expected;
  };
  const Case cases[] = {
      {"no counts: fallback", {0, 0, 0, 0, 0}, {0.5, 1.0, 1.5}},
      {"only singletons: fallback", {0, 7, 0, 0, 0}, {0.5, 1.0, 1.5}},
      // Y = 10 / (10 + 2*5) = 0.5; D1 = 1 - 2Y*5/10; D2 = 2 - 3Y*3/5; D3 = 3 - 4Y*2/3.
      {"textbook", {0, 10, 5, 3, 2}, {0.5, 1.1, 3.0 - 4.0 / 3.0}},
      {"no threes: D3 falls back", {0, 10, 5, 0, 0}, {0.5, 2.0, 1.5}},
      // Y = 1/3; D1 = 1 - 2/3; D2 = 2 - 4 < 0 falls back to 1; D3 = 3 - 0 stays at its cap 3.
      {"estimate below zero falls back", {0, 1, 1, 4, 0}, {1.0 / 3.0, 1.0, 3.0}},
  };
  for (const Case& k : cases) {
    // A single set of statistics stands for n-gram length 1, which is why the lookups below pass 1
    // as their first argument.
    const std::array<CountOfCounts, 1> one = {k.n};
    const Discounts discounts = Discounts::estimate(one);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(discounts.of(1, static_cast<uint32_t>(i + 1)), k.expected[i], 1e-12)
          << k.name << " D" << i + 1;
      // A discount larger than the count it is taken from would leave a negative remainder, and
      // with it negative probabilities.
      EXPECT_LE(discounts.of(1, static_cast<uint32_t>(i + 1)), i + 1.0) << k.name;
    }
    EXPECT_EQ(discounts.of(1, 0), 0.0) << k.name;
    // Counts above three share the discount of three, so 9 gives the same value as 3.
    EXPECT_EQ(discounts.of(1, 9), discounts.of(1, 3)) << k.name;
  }
}

// Frequencies of `draws` draws against the probabilities they should follow.
void expect_frequencies(const std::vector<double>& p, const std::map<uint32_t, int>& seen,
                        int draws, const std::string& name) {
  for (uint32_t w = 0; w < p.size(); ++w) {
    const auto found = seen.find(w);
    // A word never drawn has no entry in the map and counts as frequency zero, so a likely word
    // that fails to appear is noticed.
    const double frequency = found == seen.end() ? 0.0 : static_cast<double>(found->second) / draws;
    // The standard error of a frequency over this many draws. For p = 0.25 and 40000 draws it is
    // about 0.0022, so the tolerance below is about 0.012. The added 0.001 keeps very small
    // probabilities from having a margin near zero.
    const double sigma = std::sqrt(p[w] * (1.0 - p[w]) / draws);
    EXPECT_NEAR(frequency, p[w], 5.0 * sigma + 1e-3) << name << " word " << w;
  }
}

TEST(KneserNey, DrawsFollowTheModelsProbabilities) {
  KnCounts counts = count_corpus(3);
  const KnModel model = KnModel::freeze(counts, kVocabulary, 0.1);
  const std::map<std::string, std::vector<uint32_t>> histories = {
      {"reply start", {}},
      {"after a", {a}},
      {"after a b", {a, b}},
      {"after a never-seen word", {never}}};
  constexpr int kDraws = 40000;
  for (const auto& [name, history] : histories) {
    const auto contexts = contexts_after(model, 3, history);
    std::vector<double> p(kVocabulary);
    for (uint32_t w = 0; w < kVocabulary; ++w) p[w] = model.probability(contexts, w);
    // A fixed seed makes the outcome repeatable: the test cannot fail on one run and pass on the
    // next.
    Rng rng(42);
    std::map<uint32_t, int> seen;
    for (int i = 0; i < kDraws; ++i) ++seen[model.sample(contexts, rng)];
    expect_frequencies(p, seen, kDraws, name);
  }
}

TEST(LocalModel, MixtureIsADistributionAndDrawsFollowIt) {
  RetrievalIndex index;
  index.add(std::vector<std::string>{"dinner", "tonight"}, std::vector<uint32_t>{a, b, c});
  index.add(std::vector<std::string>{"dinner", "friday"}, std::vector<uint32_t>{a, d});
  index.add(std::vector<std::string>{"run", "saturday"}, std::vector<uint32_t>{e, f});
  RetrievalSearch search(index, {});
  const auto neighbours = search.search(std::vector<std::string>{"dinner", "tonight"}, 8);
  // Up to eight neighbours were allowed, but the third reply shares no word with the query and is
  // left out. Documents are numbered in the order they were added, so the one matching both words
  // is 0.
  ASSERT_EQ(neighbours.size(), 2u);
  EXPECT_EQ(neighbours[0].doc, 0u);
  const LocalModel local(index, neighbours, 3, 2.0);

  KnCounts counts = count_corpus(3);
  const KnModel model = KnModel::freeze(counts, kVocabulary, 0.1);
  const std::map<std::string, std::vector<uint32_t>> histories = {
      {"reply start", {}}, {"after a", {a}}, {"after a b", {a, b}}, {"after g", {g}}};
  constexpr int kDraws = 40000;
  for (const auto& [name, words] : histories) {
    // The local model is given the word history itself and needs the start mark written out; the
    // contexts further down already begin after it.
    std::vector<uint32_t> history{kBegin};
    history.insert(history.end(), words.begin(), words.end());
    const auto contexts = contexts_after(model, 3, words);
    std::vector<double> p(kVocabulary);
    double total = 0.0;
    for (uint32_t w = 0; w < kVocabulary; ++w) {
      // Takes the wider model's probability for the same word and blends it with what the
      // retrieved replies suggest. The result must again sum to one, including after g, which
      // neither retrieved reply contains.
      p[w] = local.mix(history, w, model.probability(contexts, w));
      total += p[w];
    }
    EXPECT_NEAR(total, 1.0, 1e-9) << name;
    Rng rng(7);
    std::map<uint32_t, int> seen;
    for (int i = 0; i < kDraws; ++i) {
      const uint32_t w = local.sample(history, rng);
      // kNoNode means the draw fell to the wider model's share, so that model must supply the
      // word. Leaving this step out would lose part of the distribution and the frequencies would
      // not match.
      ++seen[w != kNoNode ? w : model.sample(contexts, rng)];
    }
    expect_frequencies(p, seen, kDraws, name);
  }
  // A retrieved reply's continuation ("a d") becomes much likelier than the model alone makes it.
  const auto after_a = contexts_after(model, 3, {a});
  // In the corpus d never directly follows a, so the model gives it only what is left from shorter
  // contexts. The second retrieved reply does contain "a d", and that alone must more than double
  // the probability.
  EXPECT_GT(local.mix(std::vector<uint32_t>{kBegin, a}, d, model.probability(after_a, d)),
            2 * model.probability(after_a, d));
}

TEST(PersonalModel, ConditionedProbabilitiesSumToOne) {
  const TrainedModel trained = testing::train_fixture("casual_user.tsv");
  struct Case {
    const char* situation;
    const char* reply_so_far;
  };
  // Covers an empty situation and reply, a partial reply, a line break inside one, and words
  // outside the training data. None of these may disturb the total.
  const Case cases[] = {
      {"", ""},
      {"dinner tonight?", ""},
      {"dinner tonight?", "ya"},
      {"pizza or tacos", "tacos obviously"},
      {"words the model never saw", "zebra quantum"},
      {"how are you", "good good, tired tho.\nu"},
  };
  for (const Case& k : cases) {
    const std::vector<double> p =
        next_word_probabilities(trained.model, k.situation, k.reply_so_far);
    // The list is indexed by word id and includes the reserved entries, so its length must match
    // before kBegin is used as an index below.
    ASSERT_EQ(p.size(), vocabulary(trained.model).size());
    double total = 0.0;
    for (double x : p) total += x;
    EXPECT_NEAR(total, 1.0, 1e-9) << k.situation << " / " << k.reply_so_far;
    EXPECT_EQ(p[kBegin], 0.0);
  }
}

}  // namespace
}  // namespace qnl::model
