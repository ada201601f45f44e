/*
 * Trains small models and checks what training reports, what it learns from and what it refuses.
 * Most tests pass an observer that copies the announced plan and each step into a record, then
 * compare that record with the returned model and its card. The remaining ones look at the
 * vocabulary to see which examples were learned, or at the error when the settings or data are
 * unusable or the observer cancels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "model_fixtures.h"

namespace qnl::model {
namespace {

struct Recorded {
  int starts = 0;
  // Starts out true and is cleared by any step that arrives before the plan was announced.
  bool started_before_steps = true;
  TrainPlan plan;
  std::vector<TrainStep> steps;
};

// The callbacks hold a reference to `r`, so the record must outlive the training call that uses
// the observer.
TrainObserver recording(Recorded& r) {
  TrainObserver o;
  o.on_start = [&r](const TrainPlan& plan) {
    ++r.starts;
    r.plan = plan;
  };
  o.on_step = [&r](const TrainStep& step) {
    if (r.starts == 0) r.started_before_steps = false;
    r.steps.push_back(step);
    // Returning true lets training go on; returning false cancels it.
    return true;
  };
  return o;
}

// Averages the validation loss over the half-open range from begin to end. The range must not be
// empty, since its length is the divisor.
double mean(const std::vector<TrainStep>& steps, size_t begin, size_t end) {
  double sum = 0.0;
  for (size_t i = begin; i < end; ++i) sum += steps[i].val_loss;
  return sum / static_cast<double>(end - begin);
}

TEST(Training, AnnouncesItsStepsThenReportsEachWithRealLosses) {
  Recorded r;
  Hyperparameters h;
  h.max_steps = 20;
  auto trained = train_model(testing::read_fixture("casual_user.tsv"), h, recording(r));
  ASSERT_TRUE(trained.ok()) << trained.error().message;
  EXPECT_EQ(r.starts, 1);
  EXPECT_TRUE(r.started_before_steps);
  // A step takes at least four units as long as the limit is not reached: 50 units give 12 steps,
  // while 200 would give 50 and are held to 20.
  ASSERT_EQ(r.plan.iters, std::min<size_t>(20, r.plan.train_units / 4));
  ASSERT_EQ(r.steps.size(), r.plan.iters);
  for (size_t i = 0; i < r.steps.size(); ++i) {
    EXPECT_EQ(r.steps[i].step, i + 1);
    EXPECT_EQ(r.steps[i].iters, r.plan.iters);
    EXPECT_TRUE(std::isfinite(r.steps[i].train_loss) && r.steps[i].train_loss > 0.0) << i;
    EXPECT_TRUE(std::isfinite(r.steps[i].val_loss) && r.steps[i].val_loss > 0.0) << i;
  }
  // The last step must have seen every training token, so a low step limit cannot leave part of
  // the text unused.
  EXPECT_EQ(r.steps.back().tokens_seen, r.plan.train_tokens);
  // Before the first batch is counted the model knows only its vocabulary, so the first
  // loss is that of the base distribution: ln(V - 2) plus at most ln 2 for the unknown share.
  const double first = r.steps.front().train_loss;
  // With a vocabulary of 1002 the loss must lie between ln 1000 = 6.908 and 6.908 + 0.693 = 7.601.
  // The 1e-9 absorbs rounding at the lower bound.
  EXPECT_GE(first, std::log(r.plan.vocabulary_size - 2.0) - 1e-9);
  EXPECT_LE(first, std::log(r.plan.vocabulary_size - 2.0) + std::log(2.0));
  EXPECT_EQ(trained->final_train_loss, r.steps.back().train_loss);
  EXPECT_EQ(trained->final_val_loss, r.steps.back().val_loss);
  const ModelCard card = model_card(trained->model);
  EXPECT_EQ(card.iters, r.plan.iters);
  EXPECT_EQ(card.final_val_loss, r.steps.back().val_loss);
  EXPECT_EQ(card.vocabulary_size, r.plan.vocabulary_size);
}

TEST(Training, ValidationLossFallsOverTheStepsOnFixtureCorpora) {
  for (const char* fixture : {"casual_user.tsv", "formal_user.tsv"}) {
    Recorded r;
    ASSERT_TRUE(train_model(testing::read_fixture(fixture), {}, recording(r)).ok()) << fixture;
    // At least 8 steps make a quarter at least 2, so neither average below is taken over an empty
    // range.
    ASSERT_GE(r.steps.size(), 8u) << fixture;
    const size_t quarter = r.steps.size() / 4;
    const size_t n = r.steps.size();
    // Comparing the first and last quarter evens out single noisy steps. With 100 steps, the mean
    // of the last 25 must be more than 0.3 below that of the first 25.
    EXPECT_LT(mean(r.steps, n - quarter, n), mean(r.steps, 0, quarter) - 0.3) << fixture;
    EXPECT_LT(r.steps.back().val_loss, r.steps.front().val_loss - 0.3) << fixture;
  }
}

TEST(Training, IsDeterministicUnderASeed) {
  const TrainingData data = testing::read_fixture("formal_user.tsv");
  const auto run = [&](uint64_t seed) {
    Recorded r;
    Hyperparameters h;
    h.seed = seed;
    auto trained = train_model(data, h, recording(r));
    EXPECT_TRUE(trained.ok());
    // The record can be moved out here because training has returned and its callbacks no longer
    // write to it.
    return std::make_tuple(std::move(r), std::move(*trained));
  };
  auto [first_steps, first] = run(3);
  auto [again_steps, again] = run(3);
  auto [other_steps, other] = run(4);
  ASSERT_EQ(first_steps.steps.size(), again_steps.steps.size());
  for (size_t i = 0; i < first_steps.steps.size(); ++i) {
    // Losses are compared exactly, so even a change in the order of summation between two runs
    // with one seed would show.
    EXPECT_EQ(first_steps.steps[i].train_loss, again_steps.steps[i].train_loss) << i;
    EXPECT_EQ(first_steps.steps[i].val_loss, again_steps.steps[i].val_loss) << i;
  }
  EXPECT_EQ(first.held_out_examples, again.held_out_examples);
  EXPECT_EQ(serialize_model(first.model), serialize_model(again.model));
  // Another seed must hold out other examples, which shows that the seed really drives the split.
  EXPECT_NE(first.held_out_examples, other.held_out_examples);
}

TEST(Training, HeldOutExamplesAreNeverTrainedOn) {
  // Each reply carries a word of its own; a held-out reply's word must stay unknown.
  TrainingData data;
  // The situations repeat with period 7, but each reply ends in its own "mark" word, which occurs
  // nowhere else in the data.
  for (int i = 0; i < 60; ++i) {
    data.examples.push_back({"message number " + std::to_string(i % 7) + " about plans",
                             "sure, see you then mark" + std::to_string(i)});
  }
  auto trained = train_model(data, {});
  ASSERT_TRUE(trained.ok()) << trained.error().message;
  ASSERT_GE(trained->held_out_examples.size(), 5u);  // enough situations for an eval
  const auto& words = vocabulary(trained->model);
  const std::set<std::string> known(words.begin(), words.end());
  const std::set<size_t> held(trained->held_out_examples.begin(), trained->held_out_examples.end());
  for (int i = 0; i < 60; ++i) {
    const bool in_vocabulary = known.count("mark" + std::to_string(i)) == 1;
    // The check runs both ways: a trained reply's word must be known, and a held-out reply's word
    // must not be. Whole words are looked up, so "mark1" is not confused with "mark10".
    EXPECT_EQ(in_vocabulary, held.count(static_cast<size_t>(i)) == 0) << "example " << i;
  }
}

TEST(Training, SmallCorporaTakeFewerStepsOfAtLeastFourUnits) {
  struct Case {
    size_t replies;
    size_t max_steps;
  };
  // Two replies leave at most 2 training units, and 2 / 4 = 0 is raised to one step. The last case
  // has units for more than 7 steps and is cut to its limit.
  const Case cases[] = {{2, 100}, {5, 100}, {21, 100}, {60, 100}, {60, 7}};
  for (const Case& c : cases) {
    TrainingData data;
    for (size_t i = 0; i < c.replies; ++i)
      data.examples.push_back({"", "reply number " + std::to_string(i)});
    Hyperparameters h;
    h.max_steps = c.max_steps;
    Recorded r;
    ASSERT_TRUE(train_model(data, h, recording(r)).ok()) << c.replies;
    // Each reply counts as one unit here, and the split may neither lose nor repeat any.
    EXPECT_EQ(r.plan.train_units + r.plan.validation_units, c.replies);
    EXPECT_EQ(r.plan.iters, std::clamp<size_t>(r.plan.train_units / 4, 1, c.max_steps))
        << c.replies;
    EXPECT_EQ(r.steps.size(), r.plan.iters) << c.replies;
  }
}

TEST(Training, RefusesWhatItCannotLearnFrom) {
  const TrainingData enough = testing::read_fixture("casual_user.tsv");
  TrainingData one_reply;
  one_reply.examples = {{"hi", "hello"}};
  TrainingData only_blank;
  only_blank.examples = {{"hi", "   "}, {"yo", "\n\n"}};
  only_blank.writings = {"", " \t "};
  // Starts from the default settings and changes one field, so a refusal can be traced to that
  // field.
  const auto with = [](auto change) {
    Hyperparameters h;
    change(h);
    return h;
  };
  struct Case {
    const char* name;
    const TrainingData* data;
    Hyperparameters h;
    const char* message;
  };
  // Blank texts do not count as writing, so that case reports 0 just like no data at all. The
  // fractions 0.0 and 1.0 are both refused, because training needs something on each side of the
  // split.
  const Case cases[] = {
      {"no data", nullptr, {}, "not enough writing: 0"},
      {"one reply", &one_reply, {}, "not enough writing: 1"},
      {"only blank texts", &only_blank, {}, "not enough writing: 0"},
      {"order 1", &enough, with([](auto& h) { h.order = 1; }), "order"},
      {"order 7", &enough, with([](auto& h) { h.order = 7; }), "order"},
      {"no steps", &enough, with([](auto& h) { h.max_steps = 0; }), "max_steps"},
      {"nothing held out", &enough, with([](auto& h) { h.validation_fraction = 0.0; }),
       "validation_fraction"},
      {"everything held out", &enough, with([](auto& h) { h.validation_fraction = 1.0; }),
       "validation_fraction"},
      {"no vocabulary", &enough, with([](auto& h) { h.max_vocabulary = 0; }), "max_vocabulary"},
      {"local unigrams", &enough, with([](auto& h) { h.local_order = 1; }), "local_order"},
      {"no prior", &enough, with([](auto& h) { h.local_strength = 0.0; }), "local_strength"},
      {"b above 1", &enough, with([](auto& h) { h.bm25_b = 2.0; }), "bm25_b"},
  };
  const TrainingData empty;
  for (const Case& c : cases) {
    // A null pointer in a case stands for an empty corpus.
    auto trained = train_model(c.data ? *c.data : empty, c.h);
    ASSERT_FALSE(trained.ok()) << c.name;
    EXPECT_EQ(trained.error().kind, Error::Kind::internal) << c.name;
    EXPECT_EQ(trained.error().message.rfind("training: ", 0), 0u) << c.name;
    EXPECT_NE(trained.error().message.find(c.message), std::string::npos)
        << c.name << ": " << trained.error().message;
  }
}

TEST(Training, StopsWhenTheObserverCancels) {
  int steps = 0;
  TrainObserver o;
  // The callback returns false at step 3, so it must be called exactly three times. Cancelling
  // yields an error and no partly trained model. on_start is left unset, which training has to
  // accept.
  o.on_step = [&](const TrainStep& step) {
    ++steps;
    return step.step < 3;
  };
  auto trained = train_model(testing::read_fixture("casual_user.tsv"), {}, o);
  ASSERT_FALSE(trained.ok());
  EXPECT_EQ(trained.error().message, "training: cancelled");
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace qnl::model
