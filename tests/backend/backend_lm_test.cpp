// The language-model engine inside the service, end to end with qnl-lm as its child process on
// the tiny random Llama fixture: the run picks the engine and trains a LoRA adapter with real
// losses, chat streams its reply, the bundle's adapter loads back into qnl-lm, a stop mid-run
// keeps the previous model, and without a base model the run says why and uses the n-gram model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "backend_test_client.h"
#include "bundle_files.h"
#include "conversation_fixture.h"
#include "in_process_backend.h"
#include "test_support.h"

#ifdef QNL_LM_BINARY
namespace qnl {
namespace {

using json = nlohmann::json;
using testing::InProcessBackend;
using testing::json_of;
using testing::TempDir;

// A local directory serves as the base model here, so the run needs no download. Its last path
// component, "tiny-llama", is the name the export test later expects in the manifest.
const std::filesystem::path kTinyLlama = std::filesystem::path(QNL_LM_FIXTURES) / "tiny-llama";

// Builds the callback that InProcessBackend takes to adjust its options. The lambda owns its copy
// of `base_model`, so it stays valid after this function has returned.
InProcessBackend::Configure with_lm(std::string base_model) {
  return [base_model = std::move(base_model)](backend::ServiceOptions& options) {
    options.lm_program = QNL_LM_BINARY;
    options.base_model = base_model;
  };
}

// The events of a run from its start to the end; `on_event` sees each as it comes.
std::vector<json> run_events(httplib::Client& client, const std::string& user,
                             const std::string& job,
                             const std::function<void(const json&)>& on_event = {}) {
  std::vector<json> events;
  // Holds bytes that have arrived but do not yet form a whole message. It lives outside the
  // receiver because one message may be split over several calls.
  std::string pending;
  // The request blocks until the stream ends, and `on_event` runs inside it. A callback that needs
  // the service must therefore use another client.
  client.Get("/v1/users/" + user + "/runs/" + job + "/events", [&](const char* data, size_t size) {
    pending.append(data, size);
    // A blank line ends a message, so only text up to "\n\n" is parsed. With "data: A\n\ndata: B"
    // pending, A is handled and "data: B" waits for its own ending.
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      for (const auto& message : testing::parse_sse(pending.substr(0, end + 2))) {
        // The end marker is not JSON, and parsing it would throw.
        if (message.data == "[DONE]") continue;
        events.push_back(json::parse(message.data));
        // The reference is good only during the call, since the next push_back may move the
        // events.
        if (on_event) on_event(events.back());
      }
      pending.erase(0, end + 2);
    }
    // Returning false would make the client cancel the request before the run's last event.
    return true;
  });
  return events;
}

// Stores the fixture's messages first, so that the run has something to train on, and returns the
// job id at once without waiting for the run. It uses EXPECT because the ASSERT macros need a
// function returning void.
std::string start_run(httplib::Client& client, const std::string& user,
                      const testing::ConversationFixture& fixture) {
  EXPECT_EQ(
      client
          .Post("/v1/users/" + user + "/sources/items", fixture.messages.dump(), "application/json")
          ->status,
      200);
  return json_of(client.Post("/v1/users/" + user + "/runs", "{}", "application/json"))["job_id"];
}

// Returns the first event of that name, or nullptr. The pointer leads into `events`, so the vector
// must outlive it and stay unchanged.
const json* find_event(const std::vector<json>& events, const std::string& name) {
  for (const auto& event : events) {
    if (event["event"] == name) return &event;
  }
  return nullptr;
}

// Runs `command` and returns its standard output and exit status.
std::pair<std::string, int> output_of(const std::string& command) {
  std::string out;
  // The command goes through the shell, which is what lets the caller use a pipe and quotes in it.
  // Standard error is not captured.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char chunk[4096];
  // Reading goes on until fread returns 0, so the child can finish writing before the pipe is
  // closed.
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  // pclose waits for the child and gives its wait status, not the plain exit code: 0 still means
  // success, but an exit code of 1 shows as 256 on Linux.
  return {out, ::pclose(pipe)};
}

// GoogleTest builds a new fixture for each test, so no test sees the data of another.
class BackendLm : public ::testing::Test {
 protected:
  // As a member it outlives the backends, which are locals of the test bodies.
  TempDir data_;
};

// One completed run feeds all the checks: its events, then chat, export and status, which need the
// model it leaves behind.
TEST_F(BackendLm, TrainsAnAdapterWithRealLossesThenChatsAndExportsOneThatLoadsBack) {
  InProcessBackend backend(data_.path(), with_lm(kTinyLlama.string()));
  auto client = backend.client();
  const auto fixture = testing::make_conversations(120);
  const std::string job = start_run(client, "u1", fixture);
  const auto events = run_events(client, "u1", job);
  // Stops the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["status"], "completed") << events.back().dump();

  const json* ready = find_event(events, "base_model_ready");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->at("data")["revision"], "local");
  const json* selected = find_event(events, "engine_selected");
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->at("data")["engine"], "lora") << selected->dump();
  const json* starting = find_event(events, "mlx_train_starting");
  ASSERT_NE(starting, nullptr);
  // The step count announced up front is the reference for later checks: the number of mlx_step
  // events and the steps in the manifest must both equal it.
  const int64_t iters = starting->at("data")["iters"];
  EXPECT_GT(iters, 1);
  EXPECT_TRUE(starting->at("data").contains("seconds_left"));
  std::vector<double> losses;
  // Not each step has to carry a validation loss, but at least one must give it as a number.
  bool measured_val = false;
  for (const auto& event : events) {
    if (event["event"] != "mlx_step") continue;
    const json& data = event["data"];
    // Checked before the loss is stored, so with no losses yet the expected step is 1, then 2, and
    // so on. A gap, a repeat or a wrong order fails.
    EXPECT_EQ(data["step"], static_cast<int64_t>(losses.size() + 1));
    EXPECT_EQ(data["iters"], iters);
    // The conversion to double throws if the loss is null, so a missing training loss fails the
    // test.
    losses.push_back(data["train_loss"]);
    EXPECT_TRUE(std::isfinite(losses.back()) && losses.back() > 0) << data.dump();
    EXPECT_GE(data["seconds_left"].get<double>(), 0.0);
    EXPECT_GE(data["step_seconds"].get<double>(), 0.0);
    measured_val = measured_val || data["val_loss"].is_number();
  }
  EXPECT_EQ(static_cast<int64_t>(losses.size()), iters);
  EXPECT_TRUE(measured_val);
  // A random tiny model's loss is not the same number at every step: these are real losses.
  EXPECT_GT(std::set<double>(losses.begin(), losses.end()).size(), 1u);
  ASSERT_NE(find_event(events, "mlx_train_completed"), nullptr);

  // Chat streams the language model's reply piece by piece in the usual chunks.
  const json body = {{"id", "chat0123456789ab"},
                     {"messages",
                      {{{"id", "m1"},
                        {"role", "user"},
                        {"parts", {{{"type", "text"}, {"text", "want to get pizza tonight?"}}}}}}},
                     {"trigger", "submit-message"}};
  auto chat = client.Post("/v1/users/u1/chat", body.dump(), "application/json");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  std::vector<std::string> types;
  // The request has collected the whole stream by now. The end marker is kept under its own text
  // because it has no JSON type to read.
  for (const auto& message : testing::parse_sse(chat->body)) {
    types.push_back(
        message.data == "[DONE]" ? "[DONE]" : json::parse(message.data)["type"].get<std::string>());
  }
  // "start", "finish" and "[DONE]" are the least a stream may hold. The check also keeps the index
  // size() - 2 below in range.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "[DONE]");
  EXPECT_EQ(types[types.size() - 2], "finish") << chat->body;

  // The bundle holds the adapter in the PEFT layout and a manifest a TOML parser reads.
  auto exported = client.Get("/v1/models/u1/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  const auto files = testing::bundle_files(exported->body);
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  // Comparing whole sets makes an unexpected file fail as well as a missing one.
  EXPECT_EQ(names,
            (std::set<std::string>{
                "adapter/adapter_config.json", "adapter/adapter_model.safetensors", "audit.log",
                "eval_report.md", "manifest.toml", "README.txt", "style_profile.json"}));
  const json config = json::parse(files.at("adapter/adapter_config.json"));
  EXPECT_EQ(config["peft_type"], "LORA");
  const json manifest = testing::parsed_toml(files.at("manifest.toml"));
  ASSERT_TRUE(manifest.is_object()) << manifest.dump() << "\n" << files.at("manifest.toml");
  EXPECT_EQ(manifest["model"]["engine"], "lora");
  EXPECT_EQ(manifest["model"]["base_model"], "tiny-llama");
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(manifest["model"]["base_model_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(manifest["model"]["lora"]["rank"], 8);
  EXPECT_EQ(manifest["model"]["training"]["steps"], iters);
  EXPECT_NE(files.at("README.txt").find("PeftModel.from_pretrained"), std::string::npos);

  // qnl-lm takes the adapter as a directory, so the two files from the bundle are written out side
  // by side under their own names.
  TempDir unpacked;
  std::filesystem::create_directories(unpacked.path() / "adapter");
  for (const char* name : {"adapter_config.json", "adapter_model.safetensors"}) {
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // qnl-lm opens it. Binary mode keeps the tensor bytes as they are.
    std::ofstream(unpacked.path() / "adapter" / name, std::ios::binary)
        << files.at(std::string("adapter/") + name);
  }
  // Scoring one line with the exported files shows that the adapter fits the base model outside
  // the service.
  const auto [scores, status] = output_of(
      "printf 'hello there friend\\n' | " + std::string(QNL_LM_BINARY) + " score --model " +
      kTinyLlama.string() + " --adapter " + (unpacked.path() / "adapter").string());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::isfinite(std::strtod(scores.c_str(), nullptr))) << scores;

  // The status names the engine of the user's model.
  const json user_status = json_of(client.Get("/v1/users/u1/status"));
  EXPECT_EQ(user_status["model"]["engine"], "lora") << user_status.dump();
  EXPECT_EQ(user_status["model"]["job_id"], job);
}

// The first run gives the user a model; the second is stopped from within its own event stream,
// and the model must still be the first one's.
TEST_F(BackendLm, AStopMidTrainingEndsTheRunStoppedAndKeepsThePreviousModel) {
  InProcessBackend backend(data_.path(), with_lm(kTinyLlama.string()));
  auto client = backend.client();
  const auto fixture = testing::make_conversations(120);
  const std::string first = start_run(client, "u1", fixture);
  ASSERT_EQ(run_events(client, "u1", first).back()["status"], "completed");

  const std::string second =
      json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
  // `client` is still busy with the event request when the callback fires, so the stop goes out on
  // a client of its own.
  auto stopper = backend.client();
  // Stays 0 if the starting event does not come and becomes -1 if the stop gets no response, so
  // either differs from the expected 202.
  int stop_status = 0;
  const auto events = run_events(client, "u1", second, [&](const json& event) {
    if (event["event"] == "mlx_train_starting") {
      auto res = stopper.Post("/v1/users/u1/runs/" + second + "/stop", "", "application/json");
      stop_status = res ? res->status : -1;
    }
  });
  EXPECT_EQ(stop_status, 202);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "stopped") << events.back().dump();
  EXPECT_EQ(events.back()["data"]["reason"], "user");
  EXPECT_EQ(find_event(events, "mlx_train_completed"), nullptr);
  // The first run's model still answers, and stopping again is refused.
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["model"]["job_id"], first);
  // A known run that has already ended gives 409, while an unknown job id gives 404.
  EXPECT_EQ(client.Post("/v1/users/u1/runs/" + second + "/stop", "", "application/json")->status,
            409);
  EXPECT_EQ(client.Post("/v1/users/u1/runs/nosuchrun/stop", "", "application/json")->status, 404);
  // The audit file holds one JSON object per line, so it is parsed line by line.
  std::ifstream audit(data_.path() / "users" / "u1" / "audit.jsonl");
  bool audited = false;
  for (std::string line; std::getline(audit, line);) {
    const json entry = json::parse(line);
    audited = audited || (entry["action"] == "run_stopped" && entry["reason"] == "user");
  }
  EXPECT_TRUE(audited);
  // Nothing of the stopped run's adapter is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(data_.path() / "users" / "u1"))
    EXPECT_EQ(entry.path().filename().string().find("adapter-"), std::string::npos);
}

// With the steps spaced out, the child trains ahead of what is shown: a stop asked during the
// pause after the first step ends the run there, without the steps trained meanwhile.
TEST_F(BackendLm, AStopDuringTheStepPauseEndsTheRunWithoutTheStepsTrainedMeanwhile) {
  InProcessBackend backend(data_.path(), [](backend::ServiceOptions& options) {
    // Applies the usual options first and then adds the delay.
    with_lm(kTinyLlama.string())(options);
    // Two seconds leave the stop ample time to arrive before step 2 would be shown.
    options.step_delay = std::chrono::milliseconds(2000);
  });
  auto client = backend.client();
  const std::string job = start_run(client, "u1", testing::make_conversations(120));
  auto stopper = backend.client();
  size_t iters = 0;
  const auto events = run_events(client, "u1", job, [&](const json& event) {
    if (event["event"] == "mlx_train_starting") iters = event["data"]["iters"];
    if (event["event"] == "mlx_step" && event["data"]["step"] == 1)
      stopper.Post("/v1/users/u1/runs/" + job + "/stop", "", "application/json");
  });
  // With more than two steps planned, seeing a single one proves that the run was cut short.
  ASSERT_GT(iters, 2u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "stopped") << events.back().dump();
  size_t steps = 0;
  for (const auto& event : events) steps += event["event"] == "mlx_step" ? 1 : 0;
  EXPECT_EQ(steps, 1u);
  EXPECT_EQ(find_event(events, "mlx_train_completed"), nullptr);
}

TEST_F(BackendLm, WithoutABaseModelTheRunSaysWhyAndCompletesWithTheNgramModel) {
  // A hub that cannot be reached.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  // The variable is set before the service starts and removed after the run's last event, because
  // the service shares this process's environment and its children inherit it.
  InProcessBackend backend(data_.path(), with_lm("quenloft-test/no-such-model"));
  auto client = backend.client();
  const std::string job = start_run(client, "u1", testing::make_conversations(120));
  const auto events = run_events(client, "u1", job);
  ::unsetenv("HF_ENDPOINT");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  const json* unavailable = find_event(events, "base_model_unavailable");
  ASSERT_NE(unavailable, nullptr);
  const std::string reason = unavailable->at("data")["reason"];
  EXPECT_EQ(reason, "no network: could not reach the model hub");
  const json* selected = find_event(events, "engine_selected");
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->at("data")["engine"], "ngram");
  // Both events must give the same reason, so the choice of the n-gram engine can be traced to the
  // missing base model.
  EXPECT_EQ(selected->at("data")["reason"], reason);
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["model"]["engine"], "ngram");
}

TEST_F(BackendLm, AFailedTrainingEndsTheRunFailedWithItsReasonAndKeepsThePreviousModel) {
  const auto fixture = testing::make_conversations(120);
  // Declared outside the block because the job id is compared after the first backend is gone.
  std::string first;
  {
    // The block ends this backend before the next one opens the same data directory, which carries
    // the first model and the stored messages over.
    InProcessBackend backend(data_.path(), with_lm(kTinyLlama.string()));
    auto client = backend.client();
    first = start_run(client, "u1", fixture);
    ASSERT_EQ(run_events(client, "u1", first).back()["status"], "completed");
  }
  // A language-model program that fails at once, saying nothing.
  InProcessBackend backend(data_.path(), [](backend::ServiceOptions& options) {
    // /bin/false exits with 1 and prints nothing, which is where "failed with status 1" in the
    // expected reason comes from.
    options.lm_program = "/bin/false";
    options.base_model = kTinyLlama.string();
  });
  auto client = backend.client();
  // No sources are posted again: this run works from those stored through the first backend.
  const std::string second =
      json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
  const auto events = run_events(client, "u1", second);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "failed");
  EXPECT_EQ(events.back()["data"]["reason"],
            "training the language model failed: qnl-lm failed with status 1");
  EXPECT_EQ(json_of(client.Get("/v1/users/u1/status"))["model"]["job_id"], first);
}

}  // namespace
}  // namespace qnl
#endif  // QNL_LM_BINARY
