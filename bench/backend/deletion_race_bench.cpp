// Deletion under concurrent requests and kills, timing after timing, against the real service:
// two source deletions sent together during a run, a deletion with a run start, eval prompts
// polled during a deletion, an export during "delete everything", chat messages sent during
// "delete everything", and kill -9 at a random point
// of a source deletion. For each case it prints the timings tried and the leaks found: deleted
// text left in any file of the data directory (database, log, model files), a verdict accepted
// on a prompt holding it, two deletions answering the same new run, a user folder made again,
// a repeated deletion not answering 404, a chat message kept after the deletion (each timing
// counts once). Run `deletion_race_bench
// [--timings N] [--seed S]`.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "bundle_files.h"
#include "conversation_fixture.h"
#include "support/backend_process.h"

namespace {

using json = nlohmann::json;
using qnl::testing::BackendProcess;

// A word that only the deleted items hold.
constexpr const char* kMarker = "zephyrquill";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qnl-race-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Files under `dir` whose bytes hold `text`.
std::vector<std::string> files_containing(const std::filesystem::path& dir,
                                          const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file() && file_bytes(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path().lexically_relative(dir).string());
  }
  return found;
}

json json_of(const httplib::Result& res) {
  if (!res) return nullptr;
  auto parsed = json::parse(res->body, nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// Messages (every one marked) and notes (marked), to be deleted, and messages under another
// kind, kept.
struct Batches {
  json messages;
  json notes;
  json kept;
};

Batches marked_batches() {
  auto mine = qnl::testing::make_conversations(120);
  for (auto* batch : {&mine.messages, &mine.notes}) {
    for (auto& item : (*batch)["items"])
      item["content"] = item["content"].get<std::string>() + " the " + kMarker + " glows";
  }
  auto kept = qnl::testing::make_conversations(120, 11).messages;
  kept["kind"] = "whatsapp";
  return {mine.messages, mine.notes, kept};
}

bool store(httplib::Client& client, const json& batch) {
  auto res = client.Post("/v1/users/u1/sources/items", batch.dump(), "application/json");
  return res && res->status == 200;
}

// Follows run `job` to its end (its event stream closes after the last event).
void follow(httplib::Client& client, const std::string& job) {
  (void)client.Get("/v1/users/u1/runs/" + job + "/events",
                   [](const char*, size_t) { return true; });
}

// Waits until the user's latest run has ended, however many deletions started one.
void settle(httplib::Client& client) {
  for (int round = 0; round < 50; ++round) {
    json status = json_of(client.Get("/v1/users/u1/status"));
    json latest = status["latest_run"];
    if (!latest.is_object() || latest["state"] != "running") return;
    follow(client, latest["job_id"]);
  }
}

std::string train(httplib::Client& client) {
  const json started = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"));
  std::string job = started.value("job_id", std::string());
  if (!job.empty()) follow(client, job);
  return job;
}

void sleep_us(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

struct Tally {
  const char* name;
  int timings = 0;
  int leaks = 0;
  int cut = 0;  // timings where the kill came before the deletion's answer
  std::vector<std::string> notes;
  int last_leaked = -1;

  // Counts each timing with a leak once; keeps the first few for the report.
  void leak(int timing, const std::string& what) {
    if (timing != last_leaked) ++leaks;
    last_leaked = timing;
    if (notes.size() < 5) notes.push_back("timing " + std::to_string(timing) + ": " + what);
  }
};

void check_files(Tally& tally, int timing, const std::filesystem::path& dir) {
  const auto found = files_containing(dir, kMarker);
  if (!found.empty()) tally.leak(timing, "deleted text in " + found.front());
}

// Two deletions of different kinds sent together while a run goes.
void two_deletions(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  BackendProcess backend(dir.path(), {"--stage-delay-ms", "20"});
  auto client = backend.client();
  const auto batches = marked_batches();
  if (!store(client, batches.messages) || !store(client, batches.notes) ||
      !store(client, batches.kept)) {
    return tally.leak(timing, "could not store");
  }
  (void)client.Post("/v1/users/u1/runs", "{}", "application/json");
  json answers[2];
  std::thread second([&] {
    auto own = backend.client();
    sleep_us(offset_us);
    answers[1] = json_of(own.Delete("/v1/users/u1/sources/imessage"));
  });
  answers[0] = json_of(client.Delete("/v1/users/u1/sources/text"));
  second.join();
  if (answers[0]["job_id"].is_string() && answers[0]["job_id"] == answers[1]["job_id"])
    tally.leak(timing, "both deletions answered run " + answers[0]["job_id"].get<std::string>());
  settle(client);
  check_files(tally, timing, dir.path());
}

// A source deletion during a run, with a run start sent beside it.
void deletion_with_run_start(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  // Training steps that take a while: the deletion has to wait for the run to stop.
  BackendProcess backend(dir.path(), {"--step-delay-ms", "10"});
  auto client = backend.client();
  const auto batches = marked_batches();
  if (!store(client, batches.notes) || !store(client, batches.kept))
    return tally.leak(timing, "could not store");
  (void)client.Post("/v1/users/u1/runs", "{}", "application/json");
  // Into its training steps, so that stopping it takes up to a step.
  sleep_us(40'000);
  std::thread starter([&] {
    auto own = backend.client();
    sleep_us(offset_us);
    (void)own.Post("/v1/users/u1/runs", "{}", "application/json");
  });
  (void)client.Delete("/v1/users/u1/sources/text");
  starter.join();
  settle(client);
  check_files(tally, timing, dir.path());
}

// Eval prompts polled while a source deletion goes; then verdicts on every prompt seen and an
// export.
void prompts_during_deletion(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  BackendProcess backend(dir.path());
  auto client = backend.client();
  const auto batches = marked_batches();
  if (!store(client, batches.messages) || !store(client, batches.kept))
    return tally.leak(timing, "could not store");
  train(client);
  std::atomic<bool> deleting{true};
  std::vector<json> seen;
  std::thread poller([&] {
    auto own = backend.client();
    while (deleting.load()) {
      const json answer = json_of(own.Get("/v1/users/u1/eval/prompts"));
      if (answer.is_object() && answer.contains("prompts") && answer["prompts"].is_array())
        for (const auto& prompt : answer["prompts"]) seen.push_back(prompt);
    }
  });
  sleep_us(offset_us);
  (void)client.Delete("/v1/users/u1/sources/imessage");
  deleting.store(false);
  poller.join();
  for (const auto& prompt : seen) {
    if (prompt.dump().find(kMarker) == std::string::npos) continue;
    const json verdict = {{"promptId", prompt["id"]}, {"verdict", "reject"}};
    auto res = client.Post("/v1/users/u1/eval/judgments", verdict.dump(), "application/json");
    if (res && res->status == 201) tally.leak(timing, "verdict accepted on a deleted prompt");
  }
  settle(client);
  auto exported = client.Get("/v1/models/u1/export");
  if (exported && exported->status == 200) {
    const auto files = qnl::testing::bundle_files(exported->body);
    for (const auto& [name, content] : files) {
      if (content.find(kMarker) != std::string::npos) tally.leak(timing, "deleted text in " + name);
    }
  }
  check_files(tally, timing, dir.path());
}

// Exports requested while everything of the user is deleted.
void export_during_user_deletion(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  BackendProcess backend(dir.path());
  auto client = backend.client();
  const auto batches = marked_batches();
  if (!store(client, batches.messages)) return tally.leak(timing, "could not store");
  train(client);
  std::atomic<bool> deleting{true};
  std::thread exporter([&] {
    auto own = backend.client();
    while (deleting.load()) (void)own.Get("/v1/models/u1/export");
  });
  sleep_us(offset_us);
  auto first = client.Delete("/v1/users/u1");
  deleting.store(false);
  exporter.join();
  if (!first || first->status != 200) tally.leak(timing, "the deletion did not answer 200");
  if (std::filesystem::exists(dir.path() / "users" / "u1"))
    tally.leak(timing, "users/u1 exists after the deletion");
  auto second = client.Delete("/v1/users/u1");
  if (!second || second->status != 404)
    tally.leak(timing,
               "a second deletion answered " + std::to_string(second ? second->status : -1));
  check_files(tally, timing, dir.path());
}

// Chat messages holding the deleted word sent while everything of the user is deleted: none
// may be kept once the deletion answered.
void chat_during_user_deletion(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  BackendProcess backend(dir.path());
  auto client = backend.client();
  const auto batches = marked_batches();
  if (!store(client, batches.messages)) return tally.leak(timing, "could not store");
  train(client);
  const json body = {
      {"id", "chat0123456789ab"},
      {"messages",
       {{{"id", "m1"},
         {"role", "user"},
         {"parts", {{{"type", "text"}, {"text", std::string("is the ") + kMarker + " lit?"}}}}}}},
      {"trigger", "submit-message"}};
  std::atomic<bool> deleting{true};
  std::thread chatter([&] {
    auto own = backend.client();
    while (deleting.load()) (void)own.Post("/v1/users/u1/chat", body.dump(), "application/json");
  });
  sleep_us(offset_us);
  auto deleted = client.Delete("/v1/users/u1");
  deleting.store(false);
  chatter.join();
  if (!deleted || deleted->status != 200) tally.leak(timing, "the deletion did not answer 200");
  const json history = json_of(client.Get("/v1/users/u1/chat/history"));
  if (!history["messages"].empty()) tally.leak(timing, "chat messages kept after the deletion");
  check_files(tally, timing, dir.path());
}

// kill -9 at `offset_us` into a source deletion, then a restart.
void kill_during_deletion(Tally& tally, int timing, int64_t offset_us) {
  ScratchDir dir;
  const auto batches = marked_batches();
  {
    BackendProcess backend(dir.path());
    auto client = backend.client();
    if (!store(client, batches.notes) || !store(client, batches.kept))
      return tally.leak(timing, "could not store");
    train(client);
    bool answered = false;
    std::thread deleter([&] {
      auto own = backend.client();
      own.set_read_timeout(5);
      auto res = own.Delete("/v1/users/u1/sources/text");
      answered = res && res->status == 200;
    });
    sleep_us(offset_us);
    backend.stop(SIGKILL);
    deleter.join();
    if (!answered) ++tally.cut;
  }
  BackendProcess restarted(dir.path());
  auto client = restarted.client();
  settle(client);
  auto again = client.Delete("/v1/users/u1/sources/text");
  if (!again || again->status != 404)
    tally.leak(timing,
               "a repeated deletion answered " + std::to_string(again ? again->status : -1));
  settle(client);
  check_files(tally, timing, dir.path());
  json status = json_of(client.Get("/v1/users/u1/status"));
  if (status["latest_run"].is_object() && status["latest_run"]["state"] == "running")
    tally.leak(timing, "a run still going after the restart settled");
}

}  // namespace

int main(int argc, char** argv) {
  int timings = 20;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--timings") timings = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--seed") seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  std::mt19937 random(seed);
  struct Case {
    const char* name;
    std::function<void(Tally&, int, int64_t)> run;
    int64_t max_offset_us;
  };
  const std::vector<Case> cases = {
      {"two deletions during a run", two_deletions, 60'000},
      {"deletion with a run start", deletion_with_run_start, 12'000},
      {"eval prompts during a deletion", prompts_during_deletion, 30'000},
      {"export during delete everything", export_during_user_deletion, 30'000},
      {"chat during delete everything", chat_during_user_deletion, 30'000},
      {"kill -9 during a deletion", kill_during_deletion, 12'000},
  };
  int total_leaks = 0;
  std::printf("%-34s %8s %6s %s\n", "case", "timings", "leaks", "killed before the answer");
  for (const auto& c : cases) {
    Tally tally{c.name, 0, 0, 0, {}};
    for (int timing = 0; timing < timings; ++timing) {
      // Spread over the window, with a random part so runs differ between seeds.
      const int64_t spread = c.max_offset_us * timing / timings;
      const int64_t jitter =
          std::uniform_int_distribution<int64_t>(0, c.max_offset_us / timings)(random);
      c.run(tally, timing, spread + jitter);
      ++tally.timings;
    }
    std::printf("%-34s %8d %6d", c.name, tally.timings, tally.leaks);
    if (tally.cut > 0) std::printf(" %d", tally.cut);
    std::printf("\n");
    for (const auto& note : tally.notes) std::printf("    %s\n", note.c_str());
    std::fflush(stdout);
    total_leaks += tally.leaks;
  }
  std::printf("leaks found: %d (timings with at least one)\n", total_leaks);
  return total_leaks == 0 ? 0 : 1;
}
