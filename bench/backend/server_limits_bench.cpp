// What slow clients and large bodies cost the backend, measured on a real qnl-backend:
//   server_limits_bench slow [--connections N] [--seconds S] [--interval-ms MS]
//     N connections each send one byte of a request head every MS ms while a client asks for
//     the status every 200 ms; prints how many of those answered 200 and their latency.
//   server_limits_bench body [--mib N] [--shape many|one] [--concurrent K] [--as-limit-mib M]
//     K item batches of N MiB each at once (many 1 KiB items, or one item holding it all);
//     prints the answers and the service's peak resident memory. A request refused for load
//     is sent again a second later. --as-limit-mib runs the service under that address-space
//     limit.
// --binary PATH measures another build of qnl-backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/backend_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string binary = QNL_BACKEND_BINARY;
  size_t connections = 64;
  int seconds = 15;
  int interval_ms = 3000;
  size_t mib = 512;
  std::string shape = "many";
  size_t concurrent = 1;
  size_t as_limit_mib = 0;
};

// A qnl-backend on a free port in a fresh data directory, stopped on destruction.
class Service {
 public:
  Service(const Options& options, const std::filesystem::path& dir)
      : backend_(launched(options, dir)) {}

  int port() const { return backend_.port(); }
  // Peak resident memory so far, in MiB (VmHWM).
  double peak_mib() const {
    std::ifstream status("/proc/" + std::to_string(backend_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1;
  }

 private:
  static qnl::testing::BackendProcess launched(const Options& options,
                                               const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    auto started = qnl::testing::BackendProcess::launch(
        dir, {.binary = options.binary, .extra_args = {}, .as_limit_mib = options.as_limit_mib});
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(started).value();
  }

  qnl::testing::BackendProcess backend_;
};

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

int run_slow(const Options& options, const std::filesystem::path& dir) {
  Service service(options, dir);
  const std::string head =
      "GET /v1/users/bench/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: "
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<size_t> ended_by_server{0}, reopened{0};
  // One thread drips into every slow connection and opens a new one for each the server ends.
  std::thread drip([&] {
    std::vector<int> fds(options.connections, -1);
    std::vector<size_t> sent(options.connections, 0);
    for (auto& fd : fds) fd = connect_to(service.port());
    while (!done) {
      for (size_t i = 0; i < fds.size(); ++i) {
        char byte = head[sent[i] % head.size()];
        if (fds[i] < 0 || send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1) {
          ++ended_by_server;
          if (fds[i] >= 0) close(fds[i]);
          fds[i] = connect_to(service.port());
          sent[i] = 0;
          ++reopened;
          continue;
        }
        ++sent[i];
      }
      for (int waited = 0; waited < options.interval_ms && !done; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds) close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> latencies;
  size_t ok = 0, failed = 0;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    httplib::Client client("127.0.0.1", service.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const auto start = Clock::now();
    auto res = client.Get("/v1/users/bench/status");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (res && res->status == 200) {
      ++ok;
      latencies.push_back(ms);
    } else {
      ++failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  drip.join();
  std::printf(
      "%zu slow connections (1 byte / %d ms) for %d s: status %zu x 200, %zu failed; latency "
      "p50 %.2f ms, p99 %.2f ms, max %.2f ms; slow connections ended by the service %zu\n",
      options.connections, options.interval_ms, options.seconds, ok, failed,
      percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
      ended_by_server.load());
  return failed == 0 ? 0 : 1;
}

std::string batch_body(size_t bytes, const std::string& shape, size_t seed) {
  std::string body;
  body.reserve(bytes + 1024);
  body = R"({"kind":"text","source_id":"bench","items":[)";
  if (shape == "one") {
    body += R"({"source_type":"text","source_id":"big)" + std::to_string(seed) + R"(","content":")";
    body.append(bytes - body.size() - 8, 'w');
    body += R"("}]})";
    return body;
  }
  const std::string words(1000, 'w');
  for (size_t i = 0; body.size() + words.size() + 80 < bytes; ++i) {
    if (i > 0) body += ',';
    body += R"({"source_type":"text","source_id":")" + std::to_string(seed) + "-" +
            std::to_string(i) + R"(","content":")" + words + R"("})";
  }
  return body + "]}";
}

int run_body(const Options& options, const std::filesystem::path& dir) {
  Service service(options, dir);
  const double idle = service.peak_mib();
  std::vector<std::string> bodies;
  for (size_t i = 0; i < options.concurrent; ++i)
    bodies.push_back(batch_body((options.mib << 20) - 64, options.shape, i));
  std::vector<std::string> answers(options.concurrent);
  std::atomic<size_t> retries{0};
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (size_t i = 0; i < options.concurrent; ++i) {
    senders.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", service.port());
      client.set_read_timeout(600);
      client.set_write_timeout(600);
      // A refusal for load (503, or the connection cut while the body was still going out)
      // is tried again a second later, as Retry-After asks.
      for (int attempt = 0;; ++attempt) {
        auto res = client.Post("/v1/users/bench" + std::to_string(i) + "/sources/items", bodies[i],
                               "application/json");
        const bool busy = !res || res->status == 503;
        if (!busy || attempt == 60) {
          answers[i] = res ? std::to_string(res->status) + " " + res->body.substr(0, 120)
                           : "no answer (" + httplib::to_string(res.error()) + ")";
          break;
        }
        ++retries;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  }
  for (auto& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, size_t> counts;
  for (const auto& a : answers) ++counts[a];
  std::printf(
      "%zu x %zu MiB (%s items)%s in %.1f s, %zu sent again: peak memory %.0f MiB (idle %.0f "
      "MiB)\n",
      options.concurrent, options.mib, options.shape.c_str(),
      options.as_limit_mib
          ? (" under " + std::to_string(options.as_limit_mib) + " MiB of address space").c_str()
          : "",
      seconds, retries.load(), service.peak_mib(), idle);
  for (const auto& [answer, n] : counts) std::printf("  %zu x %s\n", n, answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (argc < 2) {
    std::cerr << "usage: server_limits_bench slow|body [options] (see the source's head)\n";
    return 2;
  }
  options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--binary") options.binary = value;
    if (arg == "--connections") options.connections = std::stoul(value);
    if (arg == "--seconds") options.seconds = std::stoi(value);
    if (arg == "--interval-ms") options.interval_ms = std::stoi(value);
    if (arg == "--mib") options.mib = std::stoul(value);
    if (arg == "--shape") options.shape = value;
    if (arg == "--concurrent") options.concurrent = std::stoul(value);
    if (arg == "--as-limit-mib") options.as_limit_mib = std::stoul(value);
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("qnl-limits-bench-" + std::to_string(getpid()));
  const int status = options.mode == "slow" ? run_slow(options, dir) : run_body(options, dir);
  std::filesystem::remove_all(dir);
  return status;
}
