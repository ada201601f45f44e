// The qnl-lm program run as its callers run it, on the tiny fixture model.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/language_model.h"
#include "test_support.h"

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = QNL_LM_BINARY;
const std::string kModel = QNL_LM_FIXTURES "/tiny-llama";

// Reads one JSON value per line and skips empty lines. Parsing throws on anything else, so stray
// text on standard output fails the test.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Feeds the input through a file and a shell redirection, and returns standard output. Without a
// status pointer the program has to exit with 0; with one, the caller judges the exit status. The
// input file is overwritten by each call, so one folder serves several runs.
std::string run_with_input(const fs::path& dir, const std::string& input, const std::string& args,
                           int* status = nullptr) {
  testing::write_file(dir / "input.txt", input);
  const auto run = testing::run_command(kBinary + " " + args + " --threads 1 < '" +
                                        (dir / "input.txt").string() + "'");
  if (status != nullptr) *status = run.status;
  EXPECT_TRUE(status != nullptr || run.status == 0) << args;
  return run.out;
}

TEST(QnlLmCli, TokenizesScoresAndGenerates) {
  testing::TempDir tmp;
  const auto ids = json_lines(run_with_input(
      tmp.path(), "hello there\nwhat did you have for dinner?\n", "tokenize --model " + kModel));
  // Each input line gives one array of ids, in the same order.
  ASSERT_EQ(ids.size(), 2U);
  EXPECT_EQ(ids[0], nlohmann::json({290, 78, 78, 81, 265, 294}));

  auto model = LanguageModel::load(kModel);
  ASSERT_TRUE(model);
  const std::string scored = run_with_input(tmp.path(), "hello there\n", "score --model " + kModel);
  // The same ids are scored in this process and compared with the printed number. The tight limit
  // means that the program must print close to the full precision of a double.
  EXPECT_NEAR(std::stod(scored),
              *model->score(std::vector<std::int32_t>{290, 78, 78, 81, 265, 294}), 1e-9);

  const auto logprobs =
      json_lines(run_with_input(tmp.path(), "hello there\n", "logprobs --model " + kModel));
  ASSERT_EQ(logprobs.size(), 1U);
  // One value for each id of the vocabulary.
  EXPECT_EQ(logprobs[0].size(), 320U);

  const auto generated = json_lines(run_with_input(
      tmp.path(), "hello", "generate --raw --ids --temperature 0 --max-new 6 --model " + kModel));
  ASSERT_EQ(generated.size(), 1U);
  // Six is an upper limit: generation may end earlier.
  EXPECT_LE(generated[0].size(), 6U);
}

TEST(QnlLmCli, RefusesBadCommandLinesWithStatusOne) {
  testing::TempDir tmp;
  // Covers an unknown command, missing options, a model path that doesn't exist, input that is no
  // list of ids, a top-p above 1 and a model folder given as an adapter. All must end with status
  // 1 and not with a crash, which would give another status.
  const std::vector<std::string> cases = {"bogus",
                                          "generate",
                                          "generate --model /nonexistent",
                                          "score --model " + kModel + " --ids",
                                          "generate --model " + kModel + " --top-p 2",
                                          "train --model " + kModel,
                                          "generate --model " + kModel + " --adapter " + kModel};
  for (const std::string& args : cases) {
    int status = 0;
    run_with_input(tmp.path(), "x", args, &status);
    EXPECT_EQ(status, 1) << args;
  }
}

TEST(QnlLmCli, ServeAnswersEachRequestByItsId) {
  testing::TempDir tmp;
  // The second request has a message without content. It must be answered with an error under its
  // own numeric id, and the server must still go on to the third.
  const std::string requests =
      R"({"id":"a","messages":[{"role":"user","content":"hi"}],"max_new":4,"temperature":0})"
      "\n"
      R"({"id":7,"messages":[{"role":"user"}]})"
      "\n"
      R"({"id":"b","messages":[{"role":"user","content":"hi"}],"max_new":3,"seed":2})"
      "\n";
  const auto lines = json_lines(run_with_input(tmp.path(), requests, "serve --model " + kModel));
  std::map<std::string, int> done;
  bool refused = false;
  for (const auto& line : lines) {
    if (line.contains("error")) refused = refused || line["id"] == 7;
    // Counts the endings per id, so an answer given twice is caught as well as one left out.
    // Reading the id as a string throws for a number, so the refused request may not report an
    // end.
    if (line.contains("done")) ++done[line["id"].get<std::string>()];
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(done["a"], 1);
  EXPECT_EQ(done["b"], 1);
}

// Candidates drawn together and given texts scored in one padded batch: each given text's
// log-probabilities are the same as when it is scored alone, and the samples are whole.
TEST(QnlLmCli, ServeDrawsAndScoresCandidatesAsEachAlone) {
  testing::TempDir tmp;
  // json::array keeps the outer level a list; the inner braces, being pairs that start with a
  // string, become one message object.
  const nlohmann::json prior = nlohmann::json::array({{{"role", "user"}, {"content", ""}}});
  const auto request = [&](int id, int samples, const std::vector<std::string>& given) {
    return nlohmann::json({{"id", id},
                           {"messages", {{{"role", "user"}, {"content", "how are you?"}}}},
                           {"prior", prior},
                           {"given", given},
                           {"samples", samples},
                           {"max_new", 12},
                           {"seed", 3}})
               .dump() +
           "\n";
  };
  // The two texts differ much in length, so the shorter one needs padding in a shared batch.
  // Request 1 scores both and draws three samples, while requests 2 and 3 score one text each and
  // draw none.
  const std::vector<std::string> given = {"fine", "not bad at all, and you? long week here"};
  const auto lines = json_lines(run_with_input(
      tmp.path(), request(1, 3, given) + request(2, 0, {given[0]}) + request(3, 0, {given[1]}),
      "serve --model " + kModel));
  std::map<int, std::vector<nlohmann::json>> answers;
  for (const auto& line : lines) {
    ASSERT_FALSE(line.contains("error")) << line.dump();
    if (line.contains("candidate")) answers[line["id"].get<int>()].push_back(line);
  }
  // Three samples and two given texts make five answers.
  ASSERT_EQ(answers[1].size(), 5u);
  for (int k = 0; k < 3; ++k) {
    const auto& sample = answers[1][static_cast<size_t>(k)];
    EXPECT_EQ(sample["source"], "sample");
    // The token count may pass max_new, 12 here, by one at most.
    EXPECT_LE(sample["tokens"].get<int>(), 13);
    EXPECT_LT(sample["logprob"].get<double>(), 0.0);
    EXPECT_TRUE(sample["ended"] == "turn" || sample["ended"] == "length") << sample.dump();
  }
  for (size_t k = 0; k < 2; ++k) {
    // The given texts come after the three samples and keep their order. For k = 1 the answer at
    // index 4 of request 1 is compared with the one answer of request 3.
    const auto& batched = answers[1][3 + k];
    const auto& alones = answers[2 + static_cast<int>(k)];
    ASSERT_EQ(alones.size(), 1u);
    const auto& alone = alones[0];
    EXPECT_EQ(batched["candidate"], given[k]);
    EXPECT_NEAR(batched["logprob"].get<double>(), alone["logprob"].get<double>(), 1e-3);
    EXPECT_NEAR(batched["prior_logprob"].get<double>(), alone["prior_logprob"].get<double>(), 1e-3);
    // The two numbers score the same text after different messages; equal values would mean that
    // the prior messages had no effect.
    EXPECT_NE(batched["logprob"].get<double>(), batched["prior_logprob"].get<double>());
  }
}

TEST(QnlLmCli, SigtermStopsTrainingWithAWholeAdapter) {
  testing::TempDir tmp;
  std::string pairs;
  for (int i = 0; i < 40; ++i) {
    pairs += nlohmann::json({{"prompt", "what is " + std::to_string(i)},
                             {"reply", "it is " + std::to_string(i * 3)}})
                 .dump() +
             "\n";
  }
  testing::write_file(tmp.path() / "pairs.jsonl", pairs);
  const fs::path out = tmp.path() / "adapter";
  const fs::path log = tmp.path() / "log.jsonl";
  // Many steps, stopped once the second step has been reported.
  const std::string script = kBinary + " train --threads 1 --model " + kModel + " --pairs " +
                             (tmp.path() / "pairs.jsonl").string() + " --out " + out.string() +
                             " --steps 1000000 --batch 2 --seq-len 32 > " + log.string() +
                             " & pid=$!; for i in $(seq 600); do [ $(grep -c '\"step\"' " +
                             log.string() +
                             ") -ge 2 ] && break; sleep 0.05; done; kill -TERM $pid; wait $pid";
  // The shell looks at the log up to 600 times, 0.05 seconds apart, so it waits about 30 seconds
  // for the second step before it sends the signal. The quotes in the pattern keep the key "steps"
  // from counting. The final wait holds until the program has exited, so the log and the adapter
  // are complete when they are read below.
  testing::run_command(script);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const auto events = json_lines(text.str());
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.front()["event"], "start");
  const auto& done = events.back();
  ASSERT_EQ(done["event"], "done");
  EXPECT_TRUE(done["stopped"].get<bool>());
  // Fewer steps than asked for show that the signal ended the run, and not the step limit.
  EXPECT_LT(done["steps"].get<int>(), 1000000);
  auto model = LanguageModel::load(kModel);
  ASSERT_TRUE(model);
  // Loading the adapter into the base model shows that the files on disk are whole and fit it.
  EXPECT_TRUE(model->apply_adapter(out));
}

}  // namespace
}  // namespace qnl::lm
