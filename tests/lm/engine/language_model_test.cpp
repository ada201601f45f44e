/*
 * Drives the model through loading, scoring, generation, adapters and training on a tiny fixture
 * small enough to run in a test. Forward results are held against numbers stored in a JSON file
 * next to the models, while training is judged by its reported losses and by loading the written
 * adapter into a fresh copy of the base. Refusals come back as error values, and the tests look
 * for a telling part of the message. Whatever a case writes goes into its own temporary folder, so
 * the shared fixtures stay unchanged.
 */
#include "engine/language_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = QNL_LM_FIXTURES;

// Parsed on first use and kept in a local static, so later calls share one copy. The result is
// const, and operator[] on a const json needs the key to exist, so callers may name only sections
// and fields the file holds.
const nlohmann::json& reference() {
  static const nlohmann::json json = [] {
    std::ifstream in(kFixtures / "tiny-llama-reference.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so compiles only in void
// functions. The error message is read only when the check fails.
LanguageModel load_model(const fs::path& dir) {
  auto model = LanguageModel::load(dir);
  EXPECT_TRUE(model) << model.error().message;
  return std::move(model).value();
}

std::vector<std::int32_t> ids_of(const nlohmann::json& value) {
  return value.get<std::vector<std::int32_t>>();
}

// Checks last-position log-probabilities, the total score and the greedy continuation of
// every case of a reference section.
void expect_matches_reference(const LanguageModel& model, const std::string& section) {
  for (const auto& [name, entry] : reference()[section].items()) {
    // The greedy entry sits beside the cases but has no ids of its own; it is handled after the
    // loop.
    if (name == "greedy") continue;
    const auto ids = ids_of(entry["ids"]);
    auto logprobs = model.last_logprobs(ids);
    ASSERT_TRUE(logprobs) << logprobs.error().message;
    const auto want = entry["logprobs_last"].get<std::vector<double>>();
    ASSERT_EQ(logprobs->size(), want.size());
    // Keeps only the largest gap, so a mismatch is reported once per case and not once for every
    // vocabulary entry.
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::abs((*logprobs)[i] - want[i]));
    }
    EXPECT_LT(worst, 1e-4) << section << "/" << name;
    auto score = model.score(ids);
    ASSERT_TRUE(score);
    // A total gathers the rounding of its positions, so its limit is ten times wider than the one
    // for a single log-probability.
    EXPECT_NEAR(*score, entry["score"].get<double>(), 1e-3) << section << "/" << name;
  }
  const auto& greedy = reference()[section]["greedy"];
  // The greedy entry gives its prompt by name: that name is the key of another case in the same
  // section, whose ids are used.
  const auto prompt = ids_of(reference()[section][greedy["prompt"].get<std::string>()]["ids"]);
  const auto want = ids_of(greedy["new"]);
  GenerateOptions options;
  // Temperature 0 makes the choice greedy and a repetition penalty of 1.0 changes nothing, so the
  // output depends on the logits alone. The length limit equals the reference's, since the vectors
  // are compared whole.
  options.temperature = 0;
  options.repetition_penalty = 1.0;
  options.max_new = static_cast<int>(want.size());
  auto got = model.generate(prompt, options, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want) << section;
}

TEST(LanguageModel, MatchesTheReferenceForward) {
  expect_matches_reference(load_model(kFixtures / "tiny-llama"), "base");
  expect_matches_reference(load_model(kFixtures / "tiny-llama-bf16"), "bf16");
  // Applying an adapter changes the model in place, so this needs a named, non-const model, loaded
  // afresh and separate from the one checked against the base section.
  LanguageModel adapted = load_model(kFixtures / "tiny-llama");
  Status applied = adapted.apply_adapter(kFixtures / "tiny-lora");
  ASSERT_TRUE(applied) << applied.error().message;
  expect_matches_reference(adapted, "adapter");
}

// A copy of the tiny model whose files a case may spoil.
fs::path copy_model(const fs::path& to) {
  fs::copy(kFixtures / "tiny-llama", to, fs::copy_options::recursive);
  return to;
}

// Each case spoils one thing in its own copy of the model, and loading must then fail with a
// message that points to it.
TEST(LanguageModel, RefusesModelsThatDoNotFit) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* says;
  };
  const auto edit_config = [](const char* key, const nlohmann::json& value) {
    // Captures by copy because the returned function runs after this call has ended; a captured
    // reference to value would then point to a destroyed temporary.
    return [key, value](const fs::path& dir) {
      std::ifstream in(dir / "config.json");
      nlohmann::json config = nlohmann::json::parse(in);
      config[key] = value;
      // The old text is fully parsed before the file is opened for writing, which empties it. The
      // temporary stream closes at the end of the statement, so the new text is on disk before the
      // model is loaded.
      std::ofstream(dir / "config.json") << config.dump();
    };
  };
  const Case cases[] = {
      {"wider MLP in the config", edit_config("intermediate_size", 96), "mlp.gate_proj.weight"},
      {"more layers in the config", edit_config("num_hidden_layers", 3),
       "missing tensor model.layers.2"},
      {"other architecture", edit_config("architectures", {"GPTNeoXForCausalLM"}),
       "GPTNeoXForCausalLM"},
      {"truncated weights",
       [](const fs::path& dir) { fs::resize_file(dir / "model.safetensors", 1000); },
       "header runs past the end"},
      {"truncated data",
       [](const fs::path& dir) {
         // Cuts just the last four bytes, so the header still reads well and the check of the
         // tensor ranges has to notice. The cut to 1000 bytes above already fails inside the
         // header.
         fs::resize_file(dir / "model.safetensors", fs::file_size(dir / "model.safetensors") - 4);
       },
       "outside the file"},
      {"no weights", [](const fs::path& dir) { fs::remove(dir / "model.safetensors"); },
       "model.safetensors"},
      {"no config", [](const fs::path& dir) { fs::remove(dir / "config.json"); }, "config.json"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Folders are numbered 0, 1, 2 and so on, so damage from one case can't reach the next, and
    // the copy never meets existing files, which it would refuse to overwrite.
    const fs::path dir = copy_model(tmp.path() / std::to_string(n++));
    c.spoil(dir);
    auto model = LanguageModel::load(dir);
    ASSERT_FALSE(model) << c.name;
    EXPECT_NE(model.error().message.find(c.says), std::string::npos)
        << c.name << ": " << model.error().message;
  }
}

TEST(LanguageModel, RefusesAdaptersThatDoNotFit) {
  testing::TempDir tmp;
  // Copies the adapter fixture, replaces one config key and returns the new folder. Each call
  // needs a name of its own, since fs::copy throws when a target file already exists.
  const auto edit = [&](const char* name, const char* key, const nlohmann::json& value) {
    fs::path dir = tmp.path() / name;
    fs::copy(kFixtures / "tiny-lora", dir);
    std::ifstream in(dir / "adapter_config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    config[key] = value;
    std::ofstream(dir / "adapter_config.json") << config.dump();
    return dir;
  };
  struct Case {
    fs::path dir;
    const char* says;
  };
  // The weights stay as they were, so config and tensors disagree: with "fewer", for example, the
  // file still holds tensors for modules the config no longer lists. The "absent" folder is never
  // created.
  const Case cases[] = {
      {edit("rank", "r", 8), "does not fit"},
      {edit("type", "peft_type", "IA3"), "peft_type"},
      {edit("mlp", "target_modules", {"q_proj", "gate_proj"}), "gate_proj"},
      {edit("fewer", "target_modules", {"q_proj"}), "unexpected tensor"},
      {tmp.path() / "absent", "adapter_config.json"},
  };
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  // One model goes through all the refusals, and its output is compared before and after. The
  // comparison is exact, so a refused adapter may not leave even a partial change in the weights.
  const auto before = model.last_logprobs(std::vector<std::int32_t>{5, 6, 7});
  for (const Case& c : cases) {
    Status applied = model.apply_adapter(c.dir);
    ASSERT_FALSE(applied) << c.dir;
    EXPECT_NE(applied.error().message.find(c.says), std::string::npos)
        << c.dir << ": " << applied.error().message;
  }
  EXPECT_EQ(*model.last_logprobs(std::vector<std::int32_t>{5, 6, 7}), *before);
}

TEST(LanguageModel, RefusesIdsOutsideTheVocabulary) {
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  // The vocabulary has 320 entries, so valid ids run from 0 to 319 and 320 is the first one out of
  // range. Negative ids and an empty sequence are refused as well.
  EXPECT_FALSE(model.last_logprobs(std::vector<std::int32_t>{1, 320}));
  EXPECT_FALSE(model.score(std::vector<std::int32_t>{-1, 2}));
  EXPECT_FALSE(model.last_logprobs(std::vector<std::int32_t>{}));
  EXPECT_FALSE(model.generate(std::vector<std::int32_t>{999}, {}, nullptr));
}

TEST(LanguageModel, SamplingIsSeededAndStopsAtTheEndOfTurn) {
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  const std::vector<std::int32_t> prompt = {1, 87, 85, 287, 201, 74, 75};
  GenerateOptions options;
  options.temperature = 1.0;
  options.top_p = 0.95;
  options.max_new = 20;
  options.seed = 7;
  // The seed is part of the options, so two calls with the same options must draw the same ids; no
  // random state may carry over from the first call to the second.
  auto first = model.generate(prompt, options, nullptr);
  auto again = model.generate(prompt, options, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(first->size(), 20U);
  // Every id as a stop id: nothing is produced.
  for (std::int32_t id = 0; id < 320; ++id) options.stop_ids.push_back(id);
  std::vector<std::int32_t> streamed;
  auto stopped = model.generate(prompt, options, [&](std::int32_t id) {
    streamed.push_back(id);
    return true;
  });
  ASSERT_TRUE(stopped);
  // A stop id must show up neither in the result nor in the callback, so both are checked.
  EXPECT_TRUE(stopped->empty());
  EXPECT_TRUE(streamed.empty());
}

// Pairs whose reply is a fixed function of the prompt, so a few steps can learn it.
std::vector<TrainExample> patterned_pairs(int count) {
  std::vector<TrainExample> pairs;
  for (int i = 0; i < count; ++i) {
    TrainExample pair;
    // Prompt ids fall in 20 to 219 and reply ids in 30 to 64, all inside the vocabulary. For i =
    // 17 the prompt is 139, 142, 145, 148, 151, 154 and the reply is 40 to 44, then 2, the
    // end-of-sequence id of the fixture model.
    for (int j = 0; j < 6; ++j) pair.prompt.push_back(20 + (i * 7 + j * 3) % 200);
    for (int j = 0; j < 5; ++j) pair.reply.push_back(30 + (i % 4) * 10 + j);
    pair.reply.push_back(2);
    pairs.push_back(pair);
  }
  return pairs;
}

// Settings for a short run that still learns: a high learning rate and no dropout. A pair takes 6
// prompt and 6 reply ids, 12 in all, so it fits well within seq_len. The tests rely on rank 4, 30
// steps and the evaluation interval of 10.
TrainOptions quick_options(const fs::path& out) {
  TrainOptions options;
  options.rank = 4;
  options.alpha = 8;
  options.dropout = 0.0;
  options.learning_rate = 1e-2;
  options.batch = 4;
  options.seq_len = 32;
  options.steps = 30;
  options.eval_every = 10;
  options.seed = 3;
  options.pad_id = 2;
  options.base_model_name = "tiny-llama";
  options.out = out;
  return options;
}

TEST(LanguageModel, TrainingLowersTheLossAndWritesAnAdapterThatReadsBack) {
  testing::TempDir tmp;
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  const auto pairs = patterned_pairs(40);
  std::vector<TrainEvent> events;
  auto done = model.train(
      pairs, quick_options(tmp.path() / "adapter"),
      [&](const TrainEvent& e) { events.push_back(e); }, nullptr);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.front().kind, TrainEvent::Kind::start);
  EXPECT_EQ(events.back().kind, TrainEvent::Kind::done);
  EXPECT_EQ(done->step, 30);
  EXPECT_TRUE(done->adapter_written);
  EXPECT_FALSE(done->stopped);
  // The first event is the start and the last is the end, so the losses are taken from the second
  // and the second to last. The loss has to fall by more than 30 percent.
  const TrainEvent& first = events[1];
  const TrainEvent& last = events[events.size() - 2];
  ASSERT_TRUE(last.val_loss);
  EXPECT_LT(last.train_loss, first.train_loss * 0.7);
  int measured = 0;
  for (const TrainEvent& e : events) measured += e.val_loss ? 1 : 0;
  // Thirty steps with an evaluation every ten give at least three validation losses.
  EXPECT_GE(measured, 3);

  std::ifstream in(tmp.path() / "adapter" / "adapter_config.json");
  const nlohmann::json config = nlohmann::json::parse(in);
  EXPECT_EQ(config["peft_type"], "LORA");
  EXPECT_EQ(config["task_type"], "CAUSAL_LM");
  EXPECT_EQ(config["r"], 4);
  // JSON arrays compare element by element, so the order of the names counts too.
  EXPECT_EQ(config["target_modules"], nlohmann::json({"k_proj", "o_proj", "q_proj", "v_proj"}));

  // The trained model still holds its adapter in memory. A fresh base with the adapter read from
  // disk must give the same numbers, which shows that the file lost nothing that matters.
  LanguageModel reread = load_model(kFixtures / "tiny-llama");
  Status applied = reread.apply_adapter(tmp.path() / "adapter");
  ASSERT_TRUE(applied) << applied.error().message;
  // Pairs 0 and 17 have different replies, as 0 % 4 is 0 and 17 % 4 is 1.
  for (const auto& pair : {pairs[0], pairs[17]}) {
    const auto trained = *model.last_logprobs(pair.prompt);
    const auto loaded = *reread.last_logprobs(pair.prompt);
    for (std::size_t i = 0; i < trained.size(); ++i) ASSERT_NEAR(trained[i], loaded[i], 1e-4);
  }
  GenerateOptions greedy;
  greedy.temperature = 0;
  greedy.max_new = 8;
  EXPECT_EQ(*model.generate(pairs[3].prompt, greedy, nullptr),
            *reread.generate(pairs[3].prompt, greedy, nullptr));
}

TEST(LanguageModel, AStopLeavesTheLastCompleteAdapterOrNone) {
  testing::TempDir tmp;
  const auto pairs = patterned_pairs(20);
  const fs::path out = tmp.path() / "adapter";
  {
    // Stopped before the first step: nothing is written.
    LanguageModel model = load_model(kFixtures / "tiny-llama");
    // The last argument is asked whether to stop; here it says yes at once.
    auto done = model.train(pairs, quick_options(out), nullptr, [] { return true; });
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->stopped);
    EXPECT_FALSE(done->adapter_written);
    EXPECT_FALSE(fs::exists(out));
  }
  {
    // Stopped after two steps: the adapter of step two, whole.
    LanguageModel model = load_model(kFixtures / "tiny-llama");
    int steps = 0;
    // The two callbacks share steps: the first records the latest step reported, the second asks
    // for a stop once it reaches two. Other kinds of event leave the count as it is.
    auto done = model.train(
        pairs, quick_options(out),
        [&](const TrainEvent& e) { steps = e.kind == TrainEvent::Kind::step ? e.step : steps; },
        [&] { return steps >= 2; });
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->stopped);
    EXPECT_EQ(done->step, 2);
    LanguageModel reread = load_model(kFixtures / "tiny-llama");
    EXPECT_TRUE(reread.apply_adapter(out));
  }
  {
    // A new run over an existing adapter replaces it whole and leaves no temporary folder.
    LanguageModel model = load_model(kFixtures / "tiny-llama");
    auto done = model.train(pairs, quick_options(out), nullptr, nullptr);
    ASSERT_TRUE(done);
    LanguageModel reread = load_model(kFixtures / "tiny-llama");
    EXPECT_TRUE(reread.apply_adapter(out));
    // Counts what lies beside the adapter: a leftover temporary folder would make it two.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// The output folder already exists and holds a foreign file. Training must fail with an error and
// leave that file in place.
TEST(LanguageModel, TrainingNeverReplacesAFolderThatIsNoAdapter) {
  testing::TempDir tmp;
  const fs::path out = tmp.path() / "documents";
  testing::write_file(out / "letter.txt", "keep me");
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  auto done = model.train(patterned_pairs(20), quick_options(out), nullptr, nullptr);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("not an adapter folder"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "letter.txt"));
}

TEST(LanguageModel, TheTimeBudgetCapsTheSteps) {
  testing::TempDir tmp;
  LanguageModel model = load_model(kFixtures / "tiny-llama");
  TrainOptions options = quick_options(tmp.path() / "adapter");
  options.steps = 500;
  // A microsecond is used up before the first step ends, yet one step is still made and its
  // adapter written, so a tiny budget gives step 1 and not an empty result.
  options.time_budget_seconds = 1e-6;
  auto done = model.train(patterned_pairs(20), options, nullptr, nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->step, 1);
  EXPECT_TRUE(done->adapter_written);
}

}  // namespace
}  // namespace qnl::lm
