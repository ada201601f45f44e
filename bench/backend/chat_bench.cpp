// Chat through the real HTTP route of qnl-backend: a user's writing of about --words words
// (synthetic, two thirds replies to messages) is stored and trained by a run, then --chats
// chat requests are timed from sending to the first "text-delta" chunk and to the end of the
// stream. Prints the training run's duration and the latency percentiles.
//
//   chat_bench [--words 100000] [--chats 50]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/backend_process.h"
#include "synthetic_writing.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy and takes the truncated rank: for 50 values the median is index 24, p90 is
// index 44, and 1.0 gives the maximum. The values must not be empty, which holds because main runs
// at least one chat.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The writing as one Messages batch (replies in threads) and one notes batch.
std::pair<json, json> batches(const qnl::model::TrainingData& data) {
  json messages = {{"kind", "imessage"}, {"source_id", "imessage"}, {"items", json::array()}};
  json notes = {{"kind", "text"}, {"source_id", "notes"}, {"items", json::array()}};
  // Numbers the examples and then goes on through the notes, so with three examples the first note
  // is "/n3".
  size_t n = 0;
  for (const auto& example : data.examples) {
    const std::string thread = "chat-" + std::to_string(n % 50);
    // Adding 10 keeps the minute at two digits, from 10 to 59. Thread and minute repeat together:
    // example 53 goes to chat-3 at 10:13, as example 3 did.
    const std::string time = "2024-03-01T10:" + std::to_string(10 + n % 50) + ":00+00:00";
    messages["items"].push_back({{"content", example.situation},
                                 {"is_user", false},
                                 {"source_id", "m" + std::to_string(n) + "a"},
                                 {"source_type", "imessage"},
                                 {"thread_id", thread},
                                 {"timestamp", time}});
    // The reply follows its situation with the same thread and timestamp, so only the order in the
    // batch and the a and b suffixes tell which came first.
    messages["items"].push_back({{"content", example.reply},
                                 {"is_user", true},
                                 {"source_id", "m" + std::to_string(n) + "b"},
                                 {"source_type", "imessage"},
                                 {"thread_id", thread},
                                 {"timestamp", time}});
    ++n;
  }
  for (const auto& writing : data.writings) {
    notes["items"].push_back(
        {{"content", writing}, {"source_id", "/n" + std::to_string(n++)}, {"source_type", "text"}});
  }
  return {messages, notes};
}

}  // namespace

int main(int argc, char** argv) {
  size_t words = 100000;
  size_t chats = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--words") == 0) words = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--chats") == 0) chats = std::stoul(argv[i + 1]);
  }
  words = std::clamp<size_t>(words, 1000, 2'000'000);
  // The lower bound of 1 also keeps the percentiles and the words-per-reply division defined.
  chats = std::clamp<size_t>(chats, 1, 1000);

  // A named string, because mkdtemp writes the final name into it and dir points into its buffer
  // until the end.
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "qnl-chat-bench-XXXXXX").string();
  const char* dir = mkdtemp(dir_template.data());
  if (!dir) return 1;
  auto started_backend = qnl::testing::BackendProcess::start(dir);
  if (!started_backend) {
    std::fprintf(stderr, "chat_bench: %s\n", started_backend.error().message.c_str());
    return 1;
  }
  qnl::testing::BackendProcess& backend = *started_backend;
  // Once the backend runs, the explicit returns below go through here, so that it is stopped
  // before its directory is deleted. The error exits use the comma operator to print a message and
  // then pass 1.
  auto finish = [&](int code) {
    backend.stop(SIGTERM);
    std::filesystem::remove_all(dir);
    return code;
  };
  httplib::Client client("127.0.0.1", backend.port());
  // Long enough for quiet stretches while the run trains and its event stream sends nothing.
  client.set_read_timeout(600);

  qnl::model::bench::SyntheticWriter writer(42);
  const auto [messages, notes] = batches(writer.writing(words));
  for (const json* batch : {&messages, &notes}) {
    auto res = client.Post("/v1/users/bench/sources/items", batch->dump(), "application/json");
    if (!res || res->status != 200)
      return finish((std::fprintf(stderr, "chat_bench: storing failed\n"), 1));
  }
  // The clock starts once both batches are stored, so the uploads are not part of the run's time.
  const auto run_start = Clock::now();
  auto started = client.Post("/v1/users/bench/runs", "{}", "application/json");
  if (!started || started->status != 202)
    return finish((std::fprintf(stderr, "chat_bench: no run\n"), 1));
  const std::string job = json::parse(started->body)["job_id"];
  std::string events;
  // Blocks until the event stream ends, which is what makes run_ms cover the run. Returning true
  // keeps the transfer going.
  client.Get("/v1/users/bench/runs/" + job + "/events", [&](const char* data, size_t size) {
    events.append(data, size);
    return true;
  });
  const double run_ms = ms_since(run_start);
  // Success is judged by the collected event text, so a stream that broke off early also ends up
  // here.
  if (events.find("\"status\":\"completed\"") == std::string::npos) {
    return finish((std::fprintf(stderr, "chat_bench: the run did not complete\n"), 1));
  }

  std::vector<double> first_chunk, whole;
  size_t reply_words = 0;
  for (size_t i = 0; i < chats; ++i) {
    // Comes from the same writer that produced the training text, and is made before the clock
    // starts.
    const auto example = writer.example();
    const json body = {{"id", "bench"},
                       {"messages",
                        {{{"id", "m"},
                          {"role", "user"},
                          {"parts", {{{"type", "text"}, {"text", example.situation}}}}}}},
                       {"trigger", "submit-message"}};
    const auto start = Clock::now();
    // A negative value means that no text has arrived yet.
    double first = -1;
    std::string stream;
    httplib::Request request;
    request.method = "POST";
    request.path = "/v1/users/bench/chat";
    request.body = body.dump();
    request.set_header("Content-Type", "application/json");
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      stream.append(data, size);
      // Searches all text received so far, because the marker may be split between two network
      // chunks. Once first is set, the search is skipped, so later chunks add little work.
      if (first < 0 && stream.find("\"text-delta\"") != std::string::npos) first = ms_since(start);
      return true;
    };
    auto res = client.send(request);
    // A 200 reply that never carried a text chunk also counts as a failure, which keeps -1 out of
    // the latencies.
    if (!res || res->status != 200 || first < 0) {
      return finish((std::fprintf(stderr, "chat_bench: chat %zu failed\n", i), 1));
    }
    whole.push_back(ms_since(start));
    first_chunk.push_back(first);
    // Counts each marker as one word; stepping one past a match keeps it from being found again.
    // This runs after both times are taken, so it does not affect them.
    for (size_t at = 0; (at = stream.find("\"text-delta\"", at)) != std::string::npos; ++at)
      ++reply_words;
  }
  // Prints the requested number of words. Each example added two messages, hence the halving for
  // the reply items.
  std::printf("writing: %zu words (%zu reply items, %zu notes)\n", words,
              messages["items"].size() / 2, notes["items"].size());
  std::printf("run (ingest, curate, train) over HTTP: %.2f s\n", run_ms / 1000.0);
  std::printf("chat, %zu requests, %.1f words per reply\n", chats,
              static_cast<double>(reply_words) / chats);
  std::printf("  time to first chunk: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              percentile(first_chunk, 0.5), percentile(first_chunk, 0.9),
              percentile(first_chunk, 1.0));
  std::printf("  whole reply:         median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              percentile(whole, 0.5), percentile(whole, 0.9), percentile(whole, 1.0));
  return finish(0);
}
