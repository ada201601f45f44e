// What the backend's bounds cost and spare: peak memory and time of a DOCX zip bomb upload,
// time to the 413 for a 600 MiB announced body, and a status request's latency while every
// event stream the service allows is open. Run `hardening_bench [--repeat N]`.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "http/run_routes.h"
#include "support/backend_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock can't be set back, so a change of system time during a run leaves the figure
// right.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A .docx whose word/document.xml inflates from about 62 KB to 40 MiB of empty paragraphs.
std::string docx_bomb() {
  // Each empty paragraph is 6 bytes, so reaching 40 MiB (41943040 bytes) takes just under seven
  // million of them.
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  while (xml.size() < 40u * 1024 * 1024) xml += "<w:p/>";
  xml += "</w:body></w:document>";
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over one reference to the buffer and drops it in zip_close. This extra
  // reference keeps the finished bytes readable afterwards, and zip_source_free below releases it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // The final 0 leaves xml owned by this function. libzip reads it only when zip_close compresses
  // the entry, so xml must stay alive and unchanged until then.
  zip_file_add(archive, "word/document.xml", zip_source_buffer(archive, xml.data(), xml.size(), 0),
               0);
  zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 9);
  zip_close(archive);
  std::string out;
  zip_source_open(buffer);
  char chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// The process's peak resident memory in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:" is six characters long, so the number is parsed from just past it; atol skips the
    // padding and stops at the unit. A process that has gone, or a missing line, yields -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Opens a blocking loopback connection that the caller must close. It returns -1 on failure, a
// failed socket() included, since connect then fails too.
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

// Sends `request` and waits up to 10 s for the first bytes of the answer; returns them.
std::string first_bytes(int fd, const std::string& request) {
  // A partial send counts as failure, as does a connection the service has already closed.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "";
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 10000) <= 0) return "";
  char buffer[4096];
  // One read is enough: the callers look only at the status line, which opens the answer.
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Sorts its own copy, so the caller's order is kept. With an even count the median is the upper
// middle value: 20 samples give index 10, the eleventh. The list must not be empty, which both
// callers check first.
void report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-44s median %8.2f ms  max %8.2f ms  (n=%zu)\n", what, values[values.size() / 2],
              values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  // Arguments are read in pairs, so a last flag without a value is ignored. A value that isn't a
  // number parses as 0 and is raised to 1, which keeps at least one sample possible.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  // The process id keeps benches running side by side out of each other's data.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qnl-hardening-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);

  // DOCX bomb: the service's peak memory before and after the upload.
  {
    auto started = qnl::testing::BackendProcess::start(dir / "docx");
    if (!started) return std::cerr << started.error().message << '\n', 1;
    qnl::testing::BackendProcess& backend = *started;
    const std::string bomb = docx_bomb();
    // Read before the upload, because the kernel's figure is a high-water mark: it doesn't fall
    // when memory is freed, so the later reading still shows the peak.
    const long idle = peak_kib(backend.pid());
    httplib::Client client("127.0.0.1", backend.port());
    client.set_read_timeout(120);
    const auto start = Clock::now();
    auto res = client.Post(
        "/v1/users/bench/sources/upload",
        httplib::MultipartFormDataItems{{"file", bomb, "bomb.docx", "application/octet-stream"}});
    const double took = ms_since(start);
    // The peak has to be read before stop, while the process still has its /proc entry. A status
    // of -1 means that no answer came.
    std::printf(
        "DOCX bomb of %zu bytes: answer %d in %.1f ms; service peak memory %ld KiB (idle %ld "
        "KiB)\n",
        bomb.size(), res ? res->status : -1, took, peak_kib(backend.pid()), idle);
    backend.stop(SIGTERM);
  }

  // A body announced at 600 MiB (over the default bound of 512 MiB), none of it sent.
  {
    auto started = qnl::testing::BackendProcess::start(dir / "body");
    if (!started) return std::cerr << started.error().message << '\n', 1;
    qnl::testing::BackendProcess& backend = *started;
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      const int fd = connect_to(backend.port());
      // The clock starts once the connection stands, so connecting isn't part of the figure.
      // 629145600 is 600 * 1024 * 1024.
      const auto start = Clock::now();
      const std::string answer =
          first_bytes(fd,
                      "POST /v1/users/bench/sources/items HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: application/json\r\nContent-Length: 629145600\r\n\r\n");
      // Other answers are left out of the samples, so n in the report can be lower than the repeat
      // count.
      if (answer.rfind("HTTP/1.1 413", 0) == 0) times.push_back(ms_since(start));
      close(fd);
    }
    if (times.empty()) return std::cerr << "no 413 for the 600 MiB body\n", 1;
    report("time to 413, 600 MiB announced", times);
    backend.stop(SIGTERM);
  }

  // Status while every stream the service allows is open (runs held by a long stage pause).
  {
    auto started =
        qnl::testing::BackendProcess::start(dir / "streams", {"--stage-delay-ms", "600000"});
    if (!started) return std::cerr << started.error().message << '\n', 1;
    qnl::testing::BackendProcess& backend = *started;
    httplib::Client client("127.0.0.1", backend.port());
    client.set_read_timeout(10);
    std::vector<int> streams;
    size_t refused = 0;
    // The extra user makes the attempts exceed the total bound, however the division rounds. With
    // a bound of 64 and 8 per user, for example, 9 users would try 72 streams.
    const size_t users = qnl::backend::kMaxStreams / qnl::backend::kMaxStreamsPerUser + 1;
    for (size_t u = 0; u < users; ++u) {
      const std::string user = "u" + std::to_string(u);
      client.Post(
          "/v1/users/" + user + "/sources/items",
          R"({"kind":"text","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"text"}]})",
          "application/json");
      auto run = client.Post("/v1/users/" + user + "/runs", "{}", "application/json");
      if (!run || run->status != 202) return std::cerr << "no run\n", 1;
      const std::string job = nlohmann::json::parse(run->body)["job_id"];
      for (size_t i = 0; i < qnl::backend::kMaxStreamsPerUser; ++i) {
        const int fd = connect_to(backend.port());
        const std::string head = first_bytes(fd, "GET /v1/users/" + user + "/runs/" + job +
                                                     "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
          // The descriptor stays open until the latency samples are taken; closing it here would
          // give the stream up.
          streams.push_back(fd);
        } else {
          ++refused;
          close(fd);
        }
      }
    }
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      // A new client for each sample means the latency includes setting up a connection.
      httplib::Client fresh("127.0.0.1", backend.port());
      fresh.set_read_timeout(10);
      const auto start = Clock::now();
      auto res = fresh.Get("/v1/users/u0/status");
      if (res && res->status == 200) times.push_back(ms_since(start));
    }
    std::printf("%zu streams open, %zu refused with 503\n", streams.size(), refused);
    if (times.empty()) return std::cerr << "status got no answer\n", 1;
    report("status latency with the stream bound reached", times);
    for (int fd : streams) close(fd);
    backend.stop(SIGTERM);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
