// What a reply says: the user's judgments, their own written forms, and the situation.
#include <gtest/gtest.h>

#include <set>

#include "model_fixtures.h"

namespace qnl::model {
namespace {

// Collects one reply for each seed from 0 to seeds - 1, so that callers can judge how often a text
// turns up and not just a single draw. A null feedback generates without judgments. A failed
// generation is reported as a test failure and left out, so the result can be shorter than
// `seeds`.
std::vector<std::string> replies_to(const Model& model, std::string_view situation,
                                    const Feedback* feedback, uint64_t seeds) {
  std::vector<std::string> out;
  for (uint64_t seed = 0; seed < seeds; ++seed) {
    GenerateOptions o;
    o.seed = seed;
    o.feedback = feedback;
    auto g = generate(model, situation, o);
    EXPECT_TRUE(g.ok()) << situation << ": " << (g.ok() ? "" : g.error().message);
    if (g.ok()) out.push_back(g->text);
  }
  return out;
}

// Retraining is given only the fixture and a new seed, never the judgment. The rejection therefore
// has to take effect through the feedback passed at generation time, whichever model is in use.
TEST(Judgments, ARejectedReplyNeverComesBackForItsSituationAfterRetraining) {
  const TrainingData data = testing::read_fixture("casual_user.tsv");
  const TrainedModel first = testing::train_fixture("casual_user.tsv", 1);
  for (const char* situation :
       {"are we still on for dinner tonight?", "running late, sorry", "how are you"}) {
    // The reply the model likes best for this situation, rejected on the eval page.
    std::map<std::string, int> counts;
    for (const std::string& text : replies_to(first.model, situation, nullptr, 20)) ++counts[text];
    // The lookup below dereferences the result of max_element, which is the end iterator for an
    // empty map. On a tie max_element returns the first entry, here the text that sorts earliest,
    // so the favourite is the same on each run.
    ASSERT_FALSE(counts.empty());
    const std::string favourite =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
          return a.second < b.second;
        })->first;
    const std::vector<Judgment> judgments = {
        {favourite, Verdict::reject, "not my words", situation}};
    auto feedback = feedback_from_judgments(judgments);
    ASSERT_TRUE(feedback.ok());
    // "Train another": a new model from the same writing, another seed.
    const TrainedModel second = testing::train_fixture("casual_user.tsv", 2);
    // This tries 40 seeds, twice as many as were used to find the favourite, and a single match
    // fails the test.
    for (const std::string& text : replies_to(second.model, situation, &*feedback, 40)) {
      EXPECT_NE(text, favourite) << situation;
    }
    // Another situation may still use it.
    EXPECT_FALSE(replies_to(second.model, "zzz unrelated", &*feedback, 1).empty());
  }
}

TEST(Judgments, AnAcceptedReplyIsOfferedForItsSituation) {
  const TrainedModel trained = testing::train_fixture("casual_user.tsv", 1);
  const std::string situation = "are we still on for dinner tonight?";
  const std::vector<Judgment> judgments = {
      {"ya def, that thai place again?", Verdict::accept, "", situation}};
  auto feedback = feedback_from_judgments(judgments);
  ASSERT_TRUE(feedback.ok());
  int offered = 0;
  for (const std::string& text : replies_to(trained.model, situation, &*feedback, 10)) {
    // The comparison adds 1 for an exact match of the whole text and 0 otherwise.
    offered += text == "ya def, that thai place again?";
  }
  // Up to two of the ten seeds may draw another reply: acceptance has to make the text dominant,
  // not the sole outcome.
  EXPECT_GE(offered, 8);
}

// A technical helper whose replies are full of commands, package names, addresses and faces.
TrainingData technical_user() {
  TrainingData data;
  const std::pair<const char*, const char*> pairs[] = {
      {"how do i install a deb file", "sudo dpkg -i thefile.deb"},
      {"how do i install the deb i downloaded", "use sudo dpkg -i on it"},
      {"which kernel package do i need", "install linux-image-generic"},
      {"my kernel is broken, what package", "reinstall linux-image-generic then reboot"},
      {"where is the wiki page", "see https://help.example.org/community/Wiki_Page"},
      {"any docs for that wiki", "https://help.example.org/community/Wiki_Page has it"},
      {"thanks it works now", "great \xF0\x9F\x91\x8D"},
      {"thank you so much", "no problem \xF0\x9F\x91\x8D"},
      {"it finally booted", "nice :D"},
      {"the sound works again", "cool :D"},
  };
  // Four rounds over ten pairs give 40 examples, so holding out one copy of a pair can still leave
  // others to train on.
  for (int round = 0; round < 4; ++round) {
    for (const auto& [situation, reply] : pairs) data.examples.push_back({situation, reply});
  }
  return data;
}

// Each case sets two demands on ten generated replies: the written form must appear intact in at
// least five of them, and the broken spellings must appear in none.
TEST(WrittenForms, CommandsPackageNamesAddressesAndFacesSurviveGeneration) {
  auto trained = train_model(technical_user(), {});
  ASSERT_TRUE(trained.ok());
  struct Case {
    const char* situation;
    const char* form;
  };
  const Case cases[] = {
      {"how do i install this deb file", "dpkg -i"},
      {"which kernel package should i install", "linux-image-generic"},
      {"where is the wiki page about it", "https://help.example.org/community/Wiki_Page"},
      {"thanks it works now", "\xF0\x9F\x91\x8D"},
      {"it finally booted", ":D"},
  };
  for (const Case& c : cases) {
    int shown = 0;
    for (const std::string& text : replies_to(trained->model, c.situation, nullptr, 10)) {
      shown += text.find(c.form) != std::string::npos;
      // These are the same forms with a space on the wrong side of a mark, such as "dpkg- i" for
      // "dpkg -i". All of them are searched in every reply, whatever the case's own form is.
      for (const char* broken :
           {"dpkg- i", "- i ", "linux- image", "linux -image", ": D", "https: //"}) {
        EXPECT_EQ(text.find(broken), std::string::npos) << c.situation << ": " << text;
      }
    }
    EXPECT_GE(shown, 5) << c.situation;
  }
}

TEST(Relevance, TheReplyAnswersTheTopicAsked) {
  // The same user answers two topics; each question gets the topic's answer.
  auto trained = train_model(technical_user(), {});
  ASSERT_TRUE(trained.ok());
  for (const std::string& text :
       replies_to(trained->model, "my kernel broke, which package", nullptr, 10)) {
    // Unlike the written-form test, which asks for half, every one of the ten replies has to name
    // the package. The question shares words such as "kernel" and "package" with the training
    // situations but repeats none of them in full.
    EXPECT_NE(text.find("linux-image"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qnl::model
