/*
 * Checks reply generation from trained models: whose words come out, how the seed, the situation
 * and the word limit shape a reply, and how streaming and errors behave. Two models, one casual
 * and one formal, are trained once and shared by the fixture's tests; the others train their own
 * on special data. A reply can be read in two ways, from the returned Generation or word by word
 * through a callback, and the tests hold both to the same content.
 */
#include <gtest/gtest.h>

#include <set>

#include "model_fixtures.h"

namespace qnl::model {
namespace {

// The empty string is a valid situation: a reply must come out even with nothing to respond to.
const char* const kSituations[] = {"are we still on for dinner tonight?",
                                   "how are you",
                                   "want to go for a run",
                                   "pizza or tacos",
                                   "",
                                   "the weather is nice today"};

// Keeps what the callback saw apart from what generate returned, so that a test can compare the
// two.
struct Streamed {
  Generation generation;
  std::vector<std::string> words;
  std::string deltas;
};

Streamed generate_streamed(const Model& model, std::string_view situation,
                           GenerateOptions options) {
  Streamed s;
  auto g = generate(model, situation, options, [&](const WordEvent& e) {
    // Runs before the word is stored, so the size is the number of words received so far. Indices
    // must therefore start at 0 and go up by one without gaps.
    EXPECT_EQ(e.index, s.words.size());
    // Builds an owned string from the event, so the collected words stay usable after the callback
    // has returned.
    s.words.emplace_back(e.word);
    s.deltas += e.delta;
    // True asks for more words; returning false would end the reply early.
    return true;
  });
  // The error is read only on failure, as a successful result has no message to show.
  EXPECT_TRUE(g.ok()) << situation << ": " << (g.ok() ? "" : g.error().message);
  if (g.ok()) s.generation = std::move(*g);
  return s;
}

class FixtureUsers : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because training is too costly to repeat for each
  // one. The models are shared, so a test must not change them.
  static void SetUpTestSuite() {
    casual_ = new TrainedModel(testing::train_fixture("casual_user.tsv"));
    formal_ = new TrainedModel(testing::train_fixture("formal_user.tsv"));
  }
  static void TearDownTestSuite() {
    delete casual_;
    delete formal_;
  }
  static TrainedModel* casual_;
  static TrainedModel* formal_;
};
TrainedModel* FixtureUsers::casual_ = nullptr;
TrainedModel* FixtureUsers::formal_ = nullptr;

TEST_F(FixtureUsers, TwoUsersAnswerTheSameSituationsDifferently) {
  for (const char* situation : kSituations) {
    for (uint64_t seed = 0; seed < 3; ++seed) {
      GenerateOptions o;
      o.seed = seed;
      const auto casual = generate(casual_->model, situation, o);
      // Both models get the same situation and seed, so a difference in text has to come from what
      // they were trained on.
      const auto formal = generate(formal_->model, situation, o);
      ASSERT_TRUE(casual.ok() && formal.ok()) << situation;
      EXPECT_NE(casual->text, formal->text) << situation << " seed " << seed;
    }
  }
}

TEST_F(FixtureUsers, EveryWordComesFromTheUsersOwnWriting) {
  for (const TrainedModel* trained : {casual_, formal_}) {
    const auto& vocab = vocabulary(trained->model);
    // The first three vocabulary entries are reserved marks, not words the user wrote. Leaving
    // them out makes the test fail if one of them reaches a reply.
    const std::set<std::string> known(vocab.begin() + 3, vocab.end());  // learned words only
    for (const char* situation : kSituations) {
      for (uint64_t seed = 0; seed < 5; ++seed) {
        // With four candidates only one becomes the reply. The checks below still require the
        // streamed words to equal the final ones, so words of a losing candidate must not reach
        // the callback.
        for (size_t candidates : {size_t{1}, size_t{4}}) {
          GenerateOptions o;
          o.seed = seed;
          o.candidates = candidates;
          const Streamed s = generate_streamed(trained->model, situation, o);
          // Has to stop the test on failure, since front() and back() below are undefined on an
          // empty list.
          ASSERT_FALSE(s.words.empty()) << situation;
          EXPECT_EQ(s.words, s.generation.words) << situation;
          EXPECT_EQ(s.deltas, s.generation.text) << situation;
          for (const std::string& w : s.words)
            EXPECT_EQ(known.count(w), 1u) << situation << ": " << w;
          // A line break can be a word within a reply, but a reply must neither begin nor end with
          // one.
          EXPECT_NE(s.words.front(), "\n");
          EXPECT_NE(s.words.back(), "\n");
        }
      }
    }
  }
}

TEST(GenerationFromInventedWords, NothingButTheInventedWordsComesOut) {
  // A user who writes only invented words: any familiar word in a reply would be canned.
  TrainingData data;
  const char* const replies[] = {"zorp blix quandle", "blix blix frum", "quandle zorp, frum?",
                                 "frum zorp blix!",   "zorp quandle",   "blix frum zorp quandle"};
  // Five situations and six replies have no common factor, so the 30 turns give every pairing
  // exactly once. No reply is tied to one situation.
  for (int i = 0; i < 30; ++i)
    data.examples.push_back({"vorn " + std::to_string(i % 5), replies[i % 6]});
  auto trained = train_model(data, {});
  ASSERT_TRUE(trained.ok());
  // Punctuation marks are words of their own here, so those used in the replies belong to the
  // allowed set; the full stop does not, as no reply has one.
  const std::set<std::string> invented = {"zorp", "blix", "quandle", "frum", ",", "?", "!"};
  for (const char* situation : {"", "vorn 3", "hello, how are you?"}) {
    for (uint64_t seed = 0; seed < 10; ++seed) {
      GenerateOptions o;
      o.seed = seed;
      auto g = generate(trained->model, situation, o);
      ASSERT_TRUE(g.ok()) << g.error().message;
      for (const std::string& w : g->words)
        EXPECT_EQ(invented.count(w), 1u) << situation << ": " << w;
    }
  }
}

TEST_F(FixtureUsers, IsDeterministicUnderASeedAndVariesAcrossSeeds) {
  std::set<std::string> texts;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    GenerateOptions o;
    o.seed = seed;
    const auto first = generate(casual_->model, "how are you", o);
    const auto again = generate(casual_->model, "how are you", o);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(first->text, again->text);
    texts.insert(first->text);
  }
  // Three different texts from eight seeds are enough: seeds may coincide on a likely reply, but
  // the output must not be constant.
  EXPECT_GE(texts.size(), 3u);
}

TEST_F(FixtureUsers, TheSituationConditionsTheReply) {
  // Trained replies fit their own message better than an unrelated one, through retrieval.
  const TrainingData data = testing::read_fixture("casual_user.tsv");
  // Held-out examples were not trained on, so they are skipped below; the claim concerns only
  // replies the model has seen.
  const std::set<size_t> held(casual_->held_out_examples.begin(), casual_->held_out_examples.end());
  int better = 0;
  int total = 0;
  for (size_t i = 0; i < data.examples.size(); ++i) {
    if (held.count(i) != 0) continue;
    const Example& own = data.examples[i];
    // Picks the example half a list away, wrapping at the end: with ten examples, number 7 is
    // compared with (7 + 5) % 10 = 2. An example is thus never set against itself once there are
    // two or more.
    const Example& other = data.examples[(i + data.examples.size() / 2) % data.examples.size()];
    // A lower loss means the reply is more likely. The reply stays the same on both sides and only
    // the situation changes, so a habit of favouring certain replies cancels out.
    better += reply_log_loss(casual_->model, own.situation, own.reply) <
              reply_log_loss(casual_->model, other.situation, own.reply);
    ++total;
  }
  // Integer division rounds the bar down: of 25 replies, 22 must fit their own message better.
  EXPECT_GE(better, total * 9 / 10) << better << " of " << total;
}

TEST_F(FixtureUsers, StopsWhenTheReaderGoesAway) {
  GenerateOptions o;
  o.candidates = 1;
  o.max_words = 40;
  for (uint64_t seed = 0; seed < 10; ++seed) {
    o.seed = seed;
    int calls = 0;
    // Answers true for the first word and false for the second. The word that was refused still
    // counts as delivered, which is why the result below holds two words and not one.
    auto g = generate(formal_->model, "are we still on for dinner tonight?", o,
                      [&](const WordEvent&) { return ++calls < 2; });
    ASSERT_TRUE(g.ok());
    if (g->words.size() < 2) continue;  // a one-word reply ends before the reader leaves
    EXPECT_TRUE(g->stopped);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(g->words.size(), 2u);
  }
}

TEST_F(FixtureUsers, HonoursTheWordLimit) {
  for (size_t limit : {size_t{1}, size_t{3}}) {
    for (uint64_t seed = 0; seed < 10; ++seed) {
      GenerateOptions o;
      o.seed = seed;
      o.max_words = limit;
      auto g = generate(formal_->model, "how was your day", o);
      ASSERT_TRUE(g.ok());
      // The limit is an upper bound only; a reply may end sooner by itself.
      EXPECT_LE(g->words.size(), limit);
    }
  }
}

TEST_F(FixtureUsers, FailsWithAClearErrorWhenItCannotGenerate) {
  // The word and candidate counts lie just outside the accepted ranges: 0 and 1001 for words, 0
  // and 65 for candidates. Each set of options breaks a single rule, so the message can be matched
  // exactly.
  GenerateOptions zero_words;
  zero_words.max_words = 0;
  GenerateOptions too_many_words;
  too_many_words.max_words = 1001;
  GenerateOptions no_candidates;
  no_candidates.candidates = 0;
  GenerateOptions too_many_candidates;
  too_many_candidates.candidates = 65;
  GenerateOptions wild_scale;
  wild_scale.backoff_scale = 2.0;
  struct Case {
    const char* name;
    const Model* model;
    GenerateOptions options;
    const char* message;
  };
  const Model untrained;
  const Case cases[] = {
      {"untrained model", &untrained, {}, "generation: the model is not trained"},
      {"no words allowed", &casual_->model, zero_words, "generation: max_words must be 1 to 1000"},
      {"too many words", &casual_->model, too_many_words,
       "generation: max_words must be 1 to 1000"},
      {"no candidates", &casual_->model, no_candidates, "generation: candidates must be 1 to 64"},
      {"too many candidates", &casual_->model, too_many_candidates,
       "generation: candidates must be 1 to 64"},
      {"back-off scale out of range", &casual_->model, wild_scale,
       "generation: backoff_scale must be 0 to 1"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The callback would always ask for more, so a count of zero afterwards shows that the options
    // were refused before any word was sent.
    auto g = generate(*c.model, "hi", c.options, [&](const WordEvent&) { return ++calls > 0; });
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().message, c.message) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
  }
}

TEST(GenerationWithACappedVocabulary, NeverWritesTheUnknownWord) {
  Hyperparameters h;
  h.max_vocabulary = 8;
  auto trained = train_model(testing::read_fixture("casual_user.tsv"), h);
  ASSERT_TRUE(trained.ok());
  // The cap covers learned words only: 8 of them plus the three reserved entries make 11.
  EXPECT_EQ(vocabulary(trained->model).size(), 11u);
  for (uint64_t seed = 0; seed < 20; ++seed) {
    GenerateOptions o;
    o.seed = seed;
    auto g = generate(trained->model, "how are you", o);
    // With so few words a reply can come out empty. That is an accepted outcome, but only with
    // this one message; a different error still fails.
    if (!g.ok()) {
      EXPECT_EQ(g.error().message, "generation: the model produced no words for this situation");
      continue;
    }
    for (const std::string& w : g->words) EXPECT_NE(w, "<unk>");
  }
}

}  // namespace
}  // namespace qnl::model
