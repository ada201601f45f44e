// Load test of qnl-backend on loopback: concurrent clients post item batches and read the
// status for a fixed time, then the stored count is checked against what was accepted.
// Prints requests per second and latency percentiles; exits 1 on any error or lost item.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults for a run without flags; main clamps each value to between 1 and the bound below.
struct Settings {
  int seconds = 30;
  int clients = 20;
  int batch = 50;
};

// Hard bounds so that a typo cannot turn the benchmark into a stress test of the machine.
constexpr int kMaxSeconds = 120;
constexpr int kMaxClients = 64;
constexpr int kMaxBatch = 1000;
// Ends a client's loop even before the deadline, which also bounds the growth of its latency
// vectors.
constexpr size_t kMaxRequestsPerClient = 2'000'000;

// The whole text must be a number: "12x" is refused because parsing stops before the end. "-5" is
// read and later clamped to 1.
bool parse_int(const char* text, int& out) {
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The id joins client, sequence and position, such as "c3-12-0", so no two items of one run share
// a source_id. With 50 items, thread-0 gets eight of them and the other six threads seven each.
std::string batch_body(int client, size_t sequence, int size) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < size; ++i) {
    std::string id = "c";
    id += std::to_string(client);
    id += '-';
    id += std::to_string(sequence);
    id += '-';
    id += std::to_string(i);
    items.push_back({{"content", "load test message " + id + " with a few more words to store"},
                     {"is_user", i % 2 == 0},
                     {"source_id", "imessage:" + id},
                     {"source_type", "imessage"},
                     {"thread_id", "thread-" + std::to_string(i % 7)},
                     {"timestamp", "2024-05-01T10:00:00+00:00"}});
  }
  return nlohmann::json{{"items", items}, {"kind", "imessage"}, {"source_id", "imessage"}}.dump();
}

// One client's tallies. Each thread writes only to its own instance, so no lock is needed, and
// main reads them after joining.
struct ClientResult {
  std::vector<double> post_ms;
  std::vector<double> status_ms;
  uint64_t accepted = 0;
  uint64_t errors = 0;
  std::string first_error;
};

// Sends one request at a time, a POST and then a status read, so the number of clients is also the
// most requests in flight. The deadline is checked only between such pairs, so a pair already
// begun runs to its end.
void run_client(int index, int port, const Settings& settings, Clock::time_point deadline,
                ClientResult& result) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers and libcurl do
  client.set_read_timeout(30);
  // Clients share five users: 0, 5 and 10 all write to load-user-0. The stored count in main
  // relies on the same five names.
  const std::string user = "load-user-" + std::to_string(index % 5);
  auto note_error = [&](const std::string& what) {
    // Counts every failure but keeps only the first text.
    if (result.errors++ == 0) result.first_error = what;
  };
  for (size_t sequence = 0; sequence < kMaxRequestsPerClient && Clock::now() < deadline;
       ++sequence) {
    const std::string body = batch_body(index, sequence, settings.batch);
    auto start = Clock::now();
    auto posted = client.Post("/v1/users/" + user + "/sources/items", body, "application/json");
    // Failed requests are timed too, so posts.size() in main is the number of batches attempted.
    result.post_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!posted || posted->status != 200) {
      note_error(posted ? "POST status " + std::to_string(posted->status)
                        : "POST " + httplib::to_string(posted.error()));
    } else {
      // A reply without the field counts as 0, which shows up in the final comparison as missing
      // items.
      result.accepted += nlohmann::json::parse(posted->body).value("accepted", 0u);
    }
    start = Clock::now();
    auto status = client.Get("/v1/users/" + user + "/status");
    result.status_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!status || status->status != 200) {
      note_error(status ? "GET status " + std::to_string(status->status)
                        : "GET " + httplib::to_string(status.error()));
    }
  }
}

// Takes the value at the truncated rank p * (n - 1): for 200 values, p99 is 197.01, so index 197.
// nth_element puts just that value in its sorted place and reorders the rest, which is why report
// takes its own copy.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

void report(const char* name, std::vector<double> values, double seconds) {
  std::printf("  %-8s %8zu requests  %8.1f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name,
              values.size(), static_cast<double>(values.size()) / seconds, percentile(values, 0.50),
              percentile(values, 0.99),
              values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    int* target = flag == "--seconds"   ? &settings.seconds
                  : flag == "--clients" ? &settings.clients
                  : flag == "--batch"   ? &settings.batch
                                        : nullptr;
    if (!target || !parse_int(argv[i + 1], *target)) {
      std::cerr << "usage: backend_load_bench [--seconds N] [--clients N] [--batch N]\n";
      return 2;
    }
  }
  settings.seconds = std::clamp(settings.seconds, 1, kMaxSeconds);
  settings.clients = std::clamp(settings.clients, 1, kMaxClients);
  settings.batch = std::clamp(settings.batch, 1, kMaxBatch);

  // mkdtemp fills in the X characters in place and returns this same buffer, so the array must be
  // writable and outlive dir.
  char dir_template[] = "/tmp/qnl-load-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  auto started = qnl::testing::BackendProcess::start(dir);
  if (!started) {
    std::cerr << "backend_load_bench: " << started.error().message << '\n';
    return 1;
  }
  qnl::testing::BackendProcess& backend = *started;
  std::printf("qnl-backend load: %d clients, %d items per batch, %d s, loopback port %d\n",
              settings.clients, settings.batch, settings.seconds, backend.port());

  // Sized in full before the threads start, because each of them holds a reference to its element
  // and a reallocation would invalidate it.
  std::vector<ClientResult> results(static_cast<size_t>(settings.clients));
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(settings.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < settings.clients; ++i) {
    // std::thread copies its arguments, so the settings and the result slot are wrapped to be
    // passed by reference.
    threads.emplace_back(run_client, i, backend.port(), std::cref(settings), deadline,
                         std::ref(results[static_cast<size_t>(i)]));
  }
  for (auto& t : threads) t.join();
  // Measured after the joins, since the last requests may end after the deadline; the rates divide
  // by this time and not by the configured seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> posts, statuses, all;
  uint64_t accepted = 0, errors = 0;
  std::string first_error;
  for (auto& r : results) {
    posts.insert(posts.end(), r.post_ms.begin(), r.post_ms.end());
    statuses.insert(statuses.end(), r.status_ms.begin(), r.status_ms.end());
    accepted += r.accepted;
    errors += r.errors;
    // Takes the first error in client order, which need not be the earliest in time.
    if (first_error.empty()) first_error = r.first_error;
  }
  all = posts;
  all.insert(all.end(), statuses.begin(), statuses.end());

  // Every accepted item must be stored: the per-user totals add up to the accepted count.
  httplib::Client check("127.0.0.1", backend.port());
  uint64_t stored = 0;
  // With fewer than five clients only the first users were written to: three clients give users 0
  // to 2. The totals must be read before the backend is stopped.
  for (int u = 0; u < std::min(settings.clients, 5); ++u) {
    auto status = check.Get("/v1/users/load-user-" + std::to_string(u) + "/status");
    if (status && status->status == 200)
      stored += nlohmann::json::parse(status->body).value("total_items", 0u);
  }
  // The backend is stopped before its data directory is deleted.
  backend.stop(SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("elapsed %.1f s\n", elapsed);
  report("POST", posts, elapsed);
  report("status", statuses, elapsed);
  report("all", all, elapsed);
  const uint64_t posted_items = posts.size() * static_cast<uint64_t>(settings.batch);
  std::printf("items posted %llu, accepted %llu, stored %llu, errors %llu%s%s\n",
              static_cast<unsigned long long>(posted_items),
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(errors), first_error.empty() ? "" : " (first: ",
              first_error.empty() ? "" : (first_error + ")").c_str());
  // Comparing stored with accepted finds items lost after the reply, and comparing accepted with
  // posted finds items the backend did not take. For example, 100 batches of 50 must give 5000 in
  // all three counts.
  const bool ok = errors == 0 && stored == accepted && accepted == posted_items;
  std::printf("%s\n", ok ? "OK: no error, no lost item" : "FAILED");
  return ok ? 0 : 1;
}
