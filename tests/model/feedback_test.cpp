/*
 * Checks how a person's judgments on replies turn into feedback and how that feedback steers the
 * model. The first tests compare the numbers feedback_from_judgments derives; the later ones train
 * a small model from a fixture, pass the feedback to generate, rerank or score_candidates, and
 * compare the outcome with a run without it. Generation is compared over fixed seeds, so both
 * sides draw under the same conditions and the feedback is what differs.
 */
#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace qnl::model {
namespace {

// Matching is by whole string and case: "Accept" and "rejected" give nullopt just as the empty
// string does, so there is no trimming down to a known prefix.
TEST(Feedback, VerdictsParseExactly) {
  const std::pair<const char*, std::optional<Verdict>> cases[] = {
      {"accept", Verdict::accept}, {"reject", Verdict::reject}, {"edit", Verdict::edit},
      {"Accept", std::nullopt},    {"", std::nullopt},          {"rejected", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_verdict(text), expected) << text;
}

// Each case lists the full set of expected penalties; a positive number discourages a word and a
// negative one favours it. Penalties are per distinct word and add up over judgments: "no no no"
// for wrong tone gives 0.5 once, and "not my words" adds 1.0, making 1.5. The length wish is 60 %
// of the judged words but at least two: ten words give 6, five give 3, one gives 2. In the edit
// case "maybe" stands in both versions and gets the favour alone, not 0.3 - 0.3.
TEST(Feedback, JudgmentsBecomePenalties) {
  const std::string ten_words = "I would be delighted to join you for dinner tonight";
  struct Case {
    const char* name;
    std::vector<Judgment> judgments;
    std::map<std::string, double> penalties;
    double formality;
    // Stays nullopt unless a judgment complains about length; the smallest wish wins when several
    // do.
    std::optional<size_t> preferred;
    double length_weight;
  };
  const Case cases[] = {
      {"accept favours the words",
       {{"ya def lol", Verdict::accept, ""}},
       {{"ya", -0.3}, {"def", -0.3}, {"lol", -0.3}},
       0.0,
       std::nullopt,
       0.0},
      {"not my words, whatever the case and spacing",
       {{"Certainly, sir", Verdict::reject, "  Not  my WORDS "}},
       {{"Certainly", 1.0}, {",", 1.0}, {"sir", 1.0}},
       0.0,
       std::nullopt,
       0.0},
      {"wrong tone",
       {{"ok fine", Verdict::reject, "wrong tone"}},
       {{"ok", 0.5}, {"fine", 0.5}},
       0.0,
       std::nullopt,
       0.0},
      {"too formal",
       {{"Indeed", Verdict::reject, "too formal"}},
       {{"Indeed", 0.3}},
       1.0,
       std::nullopt,
       0.0},
      {"too long asks for 60 % of the words",
       {{ten_words, Verdict::reject, "too long"}},
       {},
       0.0,
       6,
       1.0},
      {"two too-long verdicts: the shorter wish, twice the weight",
       {{ten_words, Verdict::reject, "too long"}, {"a b c d e", Verdict::reject, "too long"}},
       {},
       0.0,
       3,
       2.0},
      {"a short reply too long still asks for two words",
       {{"hey", Verdict::reject, "too long"}},
       {},
       0.0,
       2,
       1.0},
      {"reject without a reason",
       {{"nah", Verdict::reject, ""}},
       {{"nah", 0.3}},
       0.0,
       std::nullopt,
       0.0},
      {"unknown reason", {{"nah", Verdict::reject, "meh"}}, {{"nah", 0.3}}, 0.0, std::nullopt, 0.0},
      {"edit", {{"nah", Verdict::edit, ""}}, {{"nah", 0.3}}, 0.0, std::nullopt, 0.0},
      {"edit with the user's version: its words favoured, the replaced ones penalised",
       {{"nah maybe", Verdict::edit, "", "coming?", "yes maybe"}},
       {{"nah", 0.3}, {"yes", -0.3}, {"maybe", -0.3}},
       0.0,
       std::nullopt,
       0.0},
      {"repeated word counts once, judgments add up",
       {{"no no no", Verdict::reject, "wrong tone"}, {"no", Verdict::reject, "not my words"}},
       {{"no", 1.5}},
       0.0,
       std::nullopt,
       0.0},
      {"formality is capped",
       std::vector<Judgment>(5, {"x", Verdict::reject, "too formal"}),
       {{"x", 1.5}},
       3.0,
       std::nullopt,
       0.0},
  };
  for (const Case& c : cases) {
    auto f = feedback_from_judgments(c.judgments);
    ASSERT_TRUE(f.ok()) << c.name;
    // The sizes must be compared before the lookups below, because operator[] inserts a zero for a
    // missing word. Equal sizes plus a match for each expected word, none of which is zero, leave
    // no room for an extra or absent entry.
    ASSERT_EQ(f->word_penalties.size(), c.penalties.size()) << c.name;
    for (const auto& [word, penalty] : c.penalties)
      EXPECT_NEAR(f->word_penalties[word], penalty, 1e-12) << c.name;
    EXPECT_EQ(f->formality_weight, c.formality) << c.name;
    EXPECT_EQ(f->preferred_max_words, c.preferred) << c.name;
    EXPECT_EQ(f->length_weight, c.length_weight) << c.name;
  }
}

// Averages over four situations with ten seeds each, 40 replies in all. A failed generation is
// reported by EXPECT_TRUE but still counted in n, so it pulls the mean down as a reply of no
// words. A null feedback gives the baseline.
double mean_words(const Model& model, const Feedback* feedback) {
  size_t words = 0;
  const char* const situations[] = {"are we still on for dinner tonight?", "how was your day",
                                    "can you help me move on saturday", ""};
  int n = 0;
  for (const char* s : situations) {
    for (uint64_t seed = 0; seed < 10; ++seed) {
      GenerateOptions o;
      o.seed = seed;
      o.feedback = feedback;
      auto g = generate(model, s, o);
      EXPECT_TRUE(g.ok());
      if (g.ok()) words += g->words.size();
      ++n;
    }
  }
  // Both operands are integers, so the cast is needed to keep the fraction.
  return static_cast<double>(words) / n;
}

TEST(Feedback, AnEditedVersionIsPreferredForItsSituationAndTheResponseIsNot) {
  // The last two fields are the message that was answered and the user's own version of the reply.
  // The second judgment leaves the version out, so it has nothing to offer as a preferred reply.
  const std::vector<Judgment> judgments = {
      {"nah", Verdict::edit, "", "coming tonight?", "yes, on my way"},
      {"whatever", Verdict::edit, "", "free later?"},  // no version given
  };
  auto f = feedback_from_judgments(judgments);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->accepted.size(), 1u);
  EXPECT_EQ(f->accepted[0].situation, "coming tonight?");
  EXPECT_EQ(f->accepted[0].reply, "yes, on my way");
  // An edit is not a rejection: "nah" may lose weight word by word, but it is not listed as a
  // reply to avoid.
  EXPECT_TRUE(f->rejected.empty());
}

TEST(Feedback, TooLongMakesRepliesShorter) {
  const TrainedModel trained = testing::train_fixture("formal_user.tsv");
  const std::vector<Judgment> judgments = {
      {"I would be delighted. Thursday evening would work well for me.", Verdict::reject,
       "too long"},
      {"I can assist in the morning. I have a prior engagement at three.", Verdict::reject,
       "too long"}};
  const Feedback feedback = *feedback_from_judgments(judgments);
  const double before = mean_words(trained.model, nullptr);
  const double after = mean_words(trained.model, &feedback);
  // Asks for at least a fifth fewer words, so a tiny shift in the mean does not count as success.
  EXPECT_LT(after, before * 0.8) << before << " -> " << after;
}

TEST(Feedback, TooFormalMovesRepliesTowardsTheUsersCasualRegister) {
  // Casual and formal replies, formal writing: "too formal" should pull replies away from
  // the notes' words.
  TrainingData data = testing::read_fixture("casual_user.tsv");
  for (const Example& e : testing::read_fixture("formal_user.tsv").examples) {
    // The formal replies go in twice, as writings and as examples, so the trained model has formal
    // words to be pulled away from.
    data.writings.push_back(e.reply);
    data.examples.push_back(e);
  }
  auto trained = train_model(data, {});
  ASSERT_TRUE(trained.ok());
  const auto capitalised_share = [&](const Feedback* feedback) {
    int capitalised = 0;
    int words = 0;
    for (const char* s :
         {"", "how are you", "what time should we meet", "did you finish the book"}) {
      for (uint64_t seed = 0; seed < 15; ++seed) {
        GenerateOptions o;
        o.seed = seed;
        o.feedback = feedback;
        auto g = generate(trained->model, s, o);
        if (!g.ok()) continue;
        for (const std::string& w : g->words) {
          // The cast matters: std::isupper is undefined for negative values, which a plain char
          // can hold for non-ASCII bytes.
          capitalised += std::isupper(static_cast<unsigned char>(w[0])) != 0;
          ++words;
        }
      }
    }
    return static_cast<double>(capitalised) / words;
  };
  const std::vector<Judgment> judgments(2, {"I shall attend.", Verdict::reject, "too formal"});
  const Feedback feedback = *feedback_from_judgments(judgments);
  const double before = capitalised_share(nullptr);
  const double after = capitalised_share(&feedback);
  // The baseline needs some capitals to begin with, otherwise a fall of 40 % would say nothing.
  EXPECT_GT(before, 0.02);
  EXPECT_LT(after, before * 0.6) << before << " -> " << after;
}

TEST(Feedback, RerankOrdersCandidatesByFitAndFeedback) {
  const TrainedModel trained = testing::train_fixture("casual_user.tsv");
  const std::vector<std::string> candidates = {
      "Certainly. I would be delighted to attend.", "ya def lol",
      "omg yes. thursday? i'm free after 7, i'll grab the table"};
  const Feedback none;
  const Feedback too_long = *feedback_from_judgments(std::vector<Judgment>{
      {"omg yes. thursday? i'm free after 7, i'll grab the table", Verdict::reject, "too long"}});
  // Judgments add up, so three of them weigh on "ya" and "def" more than one would. "lol" in
  // candidate 1 is not judged, yet the whole candidate must still drop below the formal one.
  const Feedback not_mine =
      *feedback_from_judgments(std::vector<Judgment>{{"ya def", Verdict::reject, "not my words"},
                                                     {"ya def", Verdict::reject, "not my words"},
                                                     {"ya def", Verdict::reject, "not my words"}});
  // Candidate 2 is the user's own earlier reply to this very message.
  struct Case {
    const char* name;
    const Feedback* feedback;
    // Both are indexes into candidates, not positions in the ranking.
    size_t higher;
    size_t lower;
  };
  const Case cases[] = {
      {"the user's own reply beats a made-up casual one", &none, 2, 1},
      {"the user's own register beats a formal reply", &none, 1, 0},
      {"too long pushes the long reply below the short one", &too_long, 1, 2},
      {"not my words pushes the judged words below even the formal reply", &not_mine, 0, 1},
  };
  for (const Case& c : cases) {
    const auto order =
        rerank(trained.model, "want to get dinner this week", candidates, *c.feedback);
    ASSERT_EQ(order.size(), 3u);
    // rerank returns candidate indexes with the best first, so a smaller position means a better
    // rank.
    const auto rank = [&](size_t i) {
      return std::find(order.begin(), order.end(), i) - order.begin();
    };
    EXPECT_LT(rank(c.higher), rank(c.lower)) << c.name;
  }
}

TEST(Feedback, TheMostFrequentWordsAreNeverPenalised) {
  const TrainedModel trained = testing::train_fixture("casual_user.tsv");
  // Entries 0 to 2 are the reserved words <unk>, <s> and </s>, so learned words start at 3.
  const std::string top = vocabulary(trained.model)[3];  // the most frequent learned word
  Feedback feedback;
  feedback.word_penalties[top] = 3.0;
  const std::vector<std::string> candidates = {top + " " + top};
  // The scores must be exactly equal, not just close: a penalty on this word has to be ignored
  // altogether, even as large as 3.0 and with the word used twice.
  EXPECT_EQ(score_candidates(trained.model, "hey", candidates, feedback),
            score_candidates(trained.model, "hey", candidates, Feedback{}));
}

}  // namespace
}  // namespace qnl::model
