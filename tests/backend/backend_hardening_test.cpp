// qnl-backend under faults and hostile requests: other processes opening its database, a
// second service, kill -9, bodies that try to walk around the size bound, streams that would
// take every worker, ranges, odd dates and document bombs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>

#include "backend_test_client.h"
#include "document_fixtures.h"
#include "http/run_routes.h"
#include "in_process_backend.h"
#include "support/backend_process.h"
#include "test_support.h"

namespace qnl {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::BackendProcess;
using testing::InProcessBackend;
using testing::json_of;
using testing::TempDir;
using testing::with_max_body_bytes;
using testing::with_stage_delay;

// "prefix" and the number (built in steps: GCC 12 warns wrongly about `"u" + to_string(n)`).
std::string numbered(const char* prefix, size_t n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// Joins the JSON by hand without escaping, so an id or timestamp must hold no quote or backslash.
// With id "a" the item's content is "words of a" and its source_id "a". Different ids therefore
// differ in both fields, and the tests count one stored item for each id.
std::string one_item_batch(const std::string& id, const std::string& timestamp = "") {
  std::string item =
      R"({"content":"words of )" + id + R"(","source_id":")" + id + R"(","source_type":"text")";
  // With no timestamp given the field is left out altogether instead of being sent empty.
  if (!timestamp.empty()) item += R"(,"timestamp":")" + timestamp + R"(")";
  return R"({"kind":"text","source_id":"notes","items":[)" + item + "}]}";
}

// Gives -1 when no answer came at all, so a lost connection fails the caller's comparison with 200
// instead of dereferencing an empty result.
int post_item(httplib::Client& client, const std::string& user, const std::string& id) {
  auto res =
      client.Post("/v1/users/" + user + "/sources/items", one_item_batch(id), "application/json");
  return res ? res->status : -1;
}

// Left as a JSON value instead of converted to int: if the field is not a number, the comparison
// in the test fails, where a conversion would throw here.
json total_items(httplib::Client& client, const std::string& user) {
  return json_of(client.Get("/v1/users/" + user + "/status"))["total_items"];
}

// A file that cannot be opened gives an empty list and no error, so a caller has to expect at
// least one particular line to notice that it is absent.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What another process does to the database: open it, read, close it.
void open_and_close_elsewhere(const std::filesystem::path& database) {
  // The child reports through its exit code, because a gtest failure recorded in a forked copy
  // would not reach the parent's results.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a wrong path or a missing database is an error;
    // otherwise an empty file would be created and the fault would touch nothing.
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, "select count(*) from items", nullptr, nullptr, nullptr);
    // Runs whatever rc is, since SQLite can hand back a handle even when opening fails. rc keeps
    // the earlier result.
    sqlite3_close(db);
    // _exit skips the exit handlers and buffered output copied from the test process, which exit
    // would run and flush a second time.
    _exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A fatal assertion in a helper returns from the helper only. The calling test goes on, with the
  // failure recorded.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The code stays -1 when the process did not exit by itself: the pipe could not be made, or a
// signal ended it. As -1 also differs from 0, the tests compare the text in err too.
struct Exit {
  int code = -1;
  std::string err;
};

// Runs qnl-backend to its end (killed after 20 s) and returns its exit code and stderr.
Exit run_backend(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {QNL_BACKEND_BINARY};
  args.insert(args.end(), extra.begin(), extra.end());
  int err[2];
  if (pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(err[1], STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(err[0]);
    close(err[1]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  Exit result;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  pollfd pfd{err[0], POLLIN, 0};
  char buffer[4096];
  while (Clock::now() < deadline && poll(&pfd, 1, 200) >= 0) {
    if (pfd.revents == 0) continue;
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.err.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  if (Clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A bare TCP connection for requests no well-behaved client sends.
class RawConnection {
 public:
  // Connects from `source`, any address of 127.0.0.0/8, to tell clients apart.
  explicit RawConnection(int port, const std::string& source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("bind " + source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Repeats because the kernel may take only part of the bytes. MSG_NOSIGNAL turns writing to a
  // closed connection into an error, and so into false, where SIGPIPE would end the whole test
  // process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived, the peer closes, or `timeout` passes; all read so far.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Searches everything received since the connection was made, not just new bytes. A marker
    // that came with an earlier call ends this one at once, and after a close the text so far is
    // returned without waiting.
    while (received_.find(marker) == std::string::npos && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      // A timeout or an interrupted wait goes back to the top, where the time left is worked out
      // afresh.
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Both an orderly close (0) and an error such as a reset (-1) count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

  // Reads until the peer closes (or `timeout` passes); true when it closed.
  bool read_to_end(std::chrono::milliseconds timeout) {
    // The marker starts with control bytes not expected in any answer, so the read goes on until
    // the close or the timeout.
    read_until(std::string_view("\x01\x02never"), timeout);
    return closed_;
  }

  // The status code of the answer read so far; 0 before its first line.
  int status() const {
    // "HTTP/1.1 " takes 9 characters and the code 3 more, so "HTTP/1.1 200" is exactly the 12
    // needed. atoi starts at offset 9 and stops at the first character that is not a digit.
    if (received_.size() < 12 || !received_.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(received_.c_str() + 9);
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// gtest builds a new fixture for each test, so each has its own empty data directory. Backends are
// locals of the test body and are gone before the directory is.
class BackendHardening : public ::testing::Test {
 protected:
  TempDir data_;
};

// Faults from outside: another process opening the database, a second service on the same
// data directory or port, and kill -9; every item answered 200 must be there afterwards.
TEST_F(BackendHardening, KeepsEveryAcknowledgedItemThroughOutsideFaults) {
  // Must be the file the backend itself uses: open_and_close_elsewhere does not create one and
  // fails on any other name.
  const auto database = data_.path() / "qnl-backend.sqlite3";
  TempDir other_dir;
  int acknowledged = 0;
  std::string job;
  {
    // The long stage delay keeps the run unfinished for the whole block, so that the kill at its
    // end strikes a running run.
    BackendProcess backend(data_.path(), {"--stage-delay-ms", "60000"});
    auto client = backend.client();
    ASSERT_EQ(post_item(client, "u1", "a"), 200);
    ++acknowledged;
    open_and_close_elsewhere(database);
    for (const char* id : {"b", "c"}) {
      ASSERT_EQ(post_item(client, "u1", id), 200);
      ++acknowledged;
    }
    EXPECT_EQ(total_items(client, "u1"), acknowledged);
    auto run = client.Post("/v1/users/u1/runs", "{}", "application/json");
    ASSERT_TRUE(run && run->status == 202);
    job = json_of(run)["job_id"];

    // A second service on the same data directory refuses to start and names the first.
    const Exit same_dir = run_backend({"--port", "0", "--data-dir", data_.path().string()});
    // Port 0 lets the system pick a free port, so the data directory is all the two services can
    // clash over. The whole of stderr is compared, so any further line fails the test.
    EXPECT_NE(same_dir.code, 0);
    EXPECT_EQ(same_dir.err, "qnl-backend: data directory " + data_.path().string() +
                                " is in use by another qnl-backend (pid " +
                                std::to_string(backend.pid()) + ")\n");
    // And one on the same port (another directory) finds the port taken.
    const Exit same_port = run_backend(
        {"--port", std::to_string(backend.port()), "--data-dir", other_dir.path().string()});
    EXPECT_NE(same_port.code, 0);
    EXPECT_EQ(same_port.err,
              "qnl-backend: port " + std::to_string(backend.port()) + " is in use\n");

    // Neither touched the first one's run or items; every request still reaches it.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(post_item(client, "u1", numbered("d", static_cast<size_t>(i))), 200);
      ++acknowledged;
    }
    open_and_close_elsewhere(database);
    ASSERT_EQ(post_item(client, "u1", "e"), 200);
    ++acknowledged;
    // By now 1 + 2 + 20 + 1 = 24 items have been acknowledged, all under different ids.
    const json status = json_of(client.Get("/v1/users/u1/status"));
    EXPECT_EQ(status["total_items"], acknowledged);
    EXPECT_EQ(status["latest_run"]["state"], "running");
    // SIGKILL leaves no chance to flush or tidy up: the next process finds only what had been
    // written to files before.
    backend.stop(SIGKILL);
  }
  // Starting on the same directory also shows that the dead process's claim on it does not keep a
  // new one out.
  BackendProcess restarted(data_.path());
  auto client = restarted.client();
  EXPECT_EQ(total_items(client, "u1"), acknowledged);
  // The run ended once, as failed, by the restart.
  int failed = 0, completed = 0;
  for (const auto& line : lines_of(data_.path() / "users" / "u1" / "audit.jsonl")) {
    const json entry = json::parse(line);
    // The default lets entries without a job_id pass by, where indexing would not. The comparisons
    // below add 0 or 1 for each entry of this job.
    if (entry.value("job_id", "") != job) continue;
    failed += entry["action"] == "run_failed";
    completed += entry["action"] == "run_completed";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(completed, 0);
}

TEST_F(BackendHardening, BoundsOpenEventStreamsAndStillAnswersStatus) {
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(60000)));
  auto client = backend.client();
  // Enough users with a running run to pass the total bound at kMaxStreamsPerUser each.
  const size_t users = backend::kMaxStreams / backend::kMaxStreamsPerUser + 1;
  std::vector<std::string> jobs;
  for (size_t u = 0; u < users; ++u) {
    const std::string user = numbered("u", u);
    ASSERT_EQ(post_item(client, user, "a"), 200);
    auto run = client.Post("/v1/users/" + user + "/runs", "{}", "application/json");
    ASSERT_TRUE(run && run->status == 202);
    jobs.push_back(json_of(run)["job_id"]);
  }
  std::vector<std::unique_ptr<RawConnection>> streams;
  // Returns once the headers have arrived, so streams open strictly one after another and the
  // counts are exact. Each connection stays in streams, a refused one too, and streams.back() is
  // the latest.
  auto open_stream = [&](size_t u) {
    streams.push_back(std::make_unique<RawConnection>(backend.port()));
    streams.back()->send(
        get_request("/v1/users/" + numbered("u", u) + "/runs/" + jobs[u] + "/events"));
    streams.back()->read_until("\r\n\r\n", std::chrono::seconds(10));
    return streams.back()->status();
  };
  // One user alone cannot pass its own bound.
  for (size_t i = 0; i < backend::kMaxStreamsPerUser; ++i) ASSERT_EQ(open_stream(0), 200) << i;
  EXPECT_EQ(open_stream(0), 503);
  // The error body can arrive after the headers, so this reads on to its closing brace.
  EXPECT_NE(streams.back()->read_until("}", std::chrono::seconds(10)).find(R"({"error":)"),
            std::string::npos);
  // Nor can all of them together pass the total.
  size_t open = backend::kMaxStreamsPerUser, refused = 0;
  // Starts at user 1, as user 0 already holds its full share, which is the starting value of open.
  for (size_t u = 1; u < users; ++u) {
    for (size_t i = 0; i < backend::kMaxStreamsPerUser; ++i) {
      const int status = open_stream(u);
      ASSERT_TRUE(status == 200 || status == 503) << status;
      (status == 200 ? open : refused) += 1;
    }
  }
  // Equality checks both sides: fewer would mean places refused too early, more that the total was
  // passed.
  EXPECT_EQ(open, backend::kMaxStreams);
  EXPECT_GT(refused, 0u);
  // Other requests are answered at once meanwhile.
  httplib::Client quick("127.0.0.1", backend.port());
  // If the streams held every worker, this request would get no answer. The short timeout turns
  // that into a failed assertion, and it is the only limit on the time, which is merely printed.
  quick.set_read_timeout(5);
  const auto start = Clock::now();
  auto status = quick.Get("/v1/users/u0/status");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  std::cout << "status with " << open << " streams open: " << took.count() << " us\n";
  // A stream closed by its client frees its place.
  streams.front().reset();
  // The closed stream was user 0's, so its end frees a place in that user's share and in the
  // total. The server may take a while to notice the close, hence up to 50 tries 100 ms apart,
  // about 5 s.
  bool reopened = false;
  for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
    reopened = open_stream(0) == 200;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reopened);
}

// Clients that send their head slowly (or never), and one client opening more connections than
// its bound, must not keep anyone else's request waiting: the fast request below is answered
// while every other connection is still open.
TEST_F(BackendHardening, SlowClientsNeitherHoldEveryWorkerNorDelayOthers) {
  const backend::ConnectionLimits limits;
  const std::string partial_head = "GET /v1/service HTTP/1.1\r\nHo";
  const std::string slow_body =
      "POST /v1/users/u1/sources/items HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 100\r\n\r\n{";
  struct Case {
    const char* name;
    size_t connections;
    bool own_addresses;  // each connection from its own address, else all from 127.0.0.2
    std::string sent;
    std::string fast_from;
    size_t cut;  // connections the server ends at once
  };
  const std::vector<Case> cases = {
      {"more unfinished heads than workers", limits.workers + 6, true, partial_head, "127.0.0.1",
       0},
      {"one client's unfinished heads past its bound", limits.per_client + 4, false, partial_head,
       "127.0.0.2", 5},
      {"one client's slow bodies on every worker", limits.workers, false, slow_body, "127.0.0.1",
       limits.workers - limits.per_client},
  };
  for (const auto& c : cases) {
    InProcessBackend backend(data_.path());
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < c.connections; ++i) {
      const std::string source = c.own_addresses ? numbered("127.0.0.", 2 + i) : "127.0.0.2";
      slow.push_back(std::make_unique<RawConnection>(backend.port(), source));
      ASSERT_TRUE(slow.back()->send(c.sent)) << c.name;
    }
    RawConnection fast(backend.port(), c.fast_from);
    fast.send("GET /v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    fast.read_to_end(std::chrono::seconds(10));
    EXPECT_EQ(fast.status(), 200) << c.name << ": " << fast.received();
    size_t cut = 0;
    for (auto& connection : slow) {
      connection->read_until("\r\n\r\n", std::chrono::milliseconds(20));
      if (connection->status() == 503 || connection->closed()) {
        ++cut;
        EXPECT_TRUE(connection->status() == 0 || connection->status() == 503) << c.name;
      } else {
        EXPECT_EQ(connection->status(), 0) << c.name << ": " << connection->received();
      }
    }
    EXPECT_EQ(cut, c.cut) << c.name;
    slow.clear();
  }
}

// A request that trickles in, its head or its body, is ended with 408 once it is late.
TEST_F(BackendHardening, EndsARequestThatTricklesInWith408) {
  backend::ConnectionLimits limits;
  limits.head_deadline = std::chrono::milliseconds(300);
  limits.body_grace = std::chrono::milliseconds(300);
  InProcessBackend backend(data_.path(), {}, limits);
  struct Case {
    const char* name;
    std::string at_once;  // sent at the start
    std::string dripped;  // then one byte each 100 ms
  };
  const std::vector<Case> cases = {
      {"head", "GET /v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\n", std::string(100, 'x')},
      {"body",
       "POST /v1/users/u1/sources/items HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/json\r\nContent-Length: 1000\r\n\r\n",
       one_item_batch("a") + std::string(100, ' ')},
  };
  for (const auto& c : cases) {
    RawConnection trickling(backend.port());
    trickling.send(c.at_once);
    for (size_t i = 0; i < c.dripped.size() && !trickling.closed(); ++i) {
      if (!trickling.send(c.dripped.substr(i, 1))) break;
      trickling.read_until("\r\n\r\n", std::chrono::milliseconds(100));
    }
    trickling.read_to_end(std::chrono::seconds(5));
    EXPECT_EQ(trickling.status(), 408) << c.name << ": " << trickling.received();
    EXPECT_TRUE(trickling.closed()) << c.name;
  }
  // A request that comes whole is answered as before.
  auto client = backend.client();
  auto res = client.Get("/v1/service");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(total_items(client, "u1"), 0);
}

TEST_F(BackendHardening, StoppingSendsTheRunsEndToOpenStreamsBeforeClosingThem) {
  BackendProcess backend(data_.path(), {"--stage-delay-ms", "60000"});
  auto client = backend.client();
  ASSERT_EQ(post_item(client, "u1", "a"), 200);
  const std::string job =
      json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
  RawConnection stream(backend.port());
  stream.send(get_request("/v1/users/u1/runs/" + job + "/events"));
  stream.read_until("retry:", std::chrono::seconds(10));
  ASSERT_EQ(stream.status(), 200);
  const int exit_status = backend.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  ASSERT_TRUE(stream.read_to_end(std::chrono::seconds(10)));
  const std::string& body = stream.received();
  EXPECT_NE(body.find(R"("event":"job_finished")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("status":"stopped")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("reason":"shutdown")"), std::string::npos) << body;
  EXPECT_NE(body.find("data: [DONE]"), std::string::npos) << body;
}

// Bodies must not get past the size bound, whatever the request says about them.
TEST_F(BackendHardening, RefusesBodiesPastTheBoundBeforeReadingThem) {
  InProcessBackend backend(data_.path(), with_max_body_bytes(1000));
  struct Case {
    const char* name;
    // Each header line carries its own line ending, as the request adds just the blank line after
    // them.
    std::string head;  // headers after the request line
    std::string body;
    int status;
  };
  const std::string big(4000, 'x');
  // fa0 is 4000 in hexadecimal, the length of big, and the chunk of size 0 ends the body. The
  // request is well formed, so only the coding itself can be the reason for refusal.
  const std::string chunk = "fa0\r\n" + big + "\r\n0\r\n\r\n";
  // A chunked body states no total length and gets 411, however the word is written, whatever
  // stands before it and even with a small Content-Length beside it. A stated length over 1000
  // gets 413; 600 MiB is 600 * 1024 * 1024 = 629145600.
  const std::vector<Case> cases = {
      {"chunked, capitalised", "Transfer-Encoding: Chunked\r\n", chunk, 411},
      {"chunked, upper case", "Transfer-Encoding: CHUNKED\r\n", chunk, 411},
      {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", chunk, 411},
      {"chunked and a small length", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", chunk,
       411},
      {"length over the bound", "Content-Length: 4000\r\n", big, 413},
      {"600 MiB announced, nothing sent", "Content-Length: 629145600\r\n", "", 413},
      {"length beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", "", 413},
  };
  for (const auto& c : cases) {
    RawConnection connection(backend.port());
    const auto start = Clock::now();
    // The result is ignored on purpose: the server may answer and close while the body is still
    // being sent.
    connection.send(
        "POST /v1/users/u1/sources/items HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n" +
        c.head + "\r\n" + c.body);
    // For the cases that send no body, an answer within the timeout shows that the server did not
    // wait for the announced bytes.
    connection.read_until("\r\n\r\n", std::chrono::seconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    EXPECT_EQ(connection.status(), c.status) << c.name << ": " << connection.received();
    // The connection ends with the answer: what was left of the body is never read.
    EXPECT_TRUE(connection.read_to_end(std::chrono::seconds(10))) << c.name;
    if (std::string_view(c.name).starts_with("600 MiB"))
      std::cout << "413 after " << took.count() << " us\n";
  }
  auto client = backend.client();
  EXPECT_EQ(total_items(client, "u1"), 0);
  // A body within the bound still goes through on the same kind of connection.
  EXPECT_EQ(post_item(client, "u1", "a"), 200);
}

// The bodies of requests under way share one bound: past it a request is refused at once
// with 503 and Retry-After (nothing read, nothing stored), and passes once the others are done.
TEST_F(BackendHardening, BoundsTheBodiesInFlightTogether) {
  InProcessBackend backend(data_.path(), with_max_body_bytes(1000), [] {
    backend::ConnectionLimits limits;
    limits.body_bytes_in_flight = 1500;
    return limits;
  }());
  // A batch of exactly `bytes` bytes.
  auto batch_of = [](size_t bytes, const std::string& id) {
    std::string body = one_item_batch(id);
    const std::string pad = R"(,"pad":")";
    body.insert(body.size() - 1,
                pad + std::string(bytes - body.size() - pad.size() - 1, 'p') + "\"");
    return body;
  };
  const std::string first = batch_of(1000, "a");
  ASSERT_EQ(first.size(), 1000u);
  RawConnection slow(backend.port());
  slow.send(
      "POST /v1/users/u1/sources/items HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 1000\r\n\r\n" +
      first.substr(0, 10));
  // Its head is read at once; nothing answers it before its body has come.
  ASSERT_EQ(slow.read_until("\r\n", std::chrono::milliseconds(300)), "");
  auto client = backend.client();
  // The slow request holds 1000 of the 1500 bytes until its body has come.
  auto refused = client.Post("/v1/users/u2/sources/items", batch_of(800, "b"), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_TRUE(json_of(refused)["error"].is_string()) << refused->body;
  // A request without a body is not held up by the bound.
  EXPECT_EQ(total_items(client, "u1"), 0);
  slow.send(first.substr(10));
  slow.read_until("}", std::chrono::seconds(10));
  EXPECT_EQ(slow.status(), 200) << slow.received();
  auto again = client.Post("/v1/users/u2/sources/items", batch_of(800, "b"), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(total_items(client, "u1"), 1);
  EXPECT_EQ(total_items(client, "u2"), 1);
}

// A server honouring ranges would answer 206 with a part, or 416 for a range past the end. The
// list covers ranges beyond the body, a suffix, several at once and an open end, and all must give
// the plain 200.
TEST_F(BackendHardening, AnswersWholeIgnoringRanges) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  ASSERT_EQ(post_item(client, "u1", "a"), 200);
  // Nothing is stored or run after this request, so each later body has to equal this one byte for
  // byte.
  auto whole = client.Get("/v1/users/u1/status");
  ASSERT_TRUE(whole);
  for (const char* range : {"bytes=9000-20000", "bytes=0-60000000", "bytes=99999999-", "bytes=-5",
                            "bytes=0-1,5-6", "bytes=10-"}) {
    auto res = client.Get("/v1/users/u1/status", {{"Range", range}});
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->body, whole->body) << range;
    EXPECT_FALSE(res->has_header("Content-Range")) << range;
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "none") << range;
  }
}

TEST_F(BackendHardening, StoresItemsWithUnreadableDatesWithoutThemAndCountsThem) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const std::string body =
      R"({"kind":"mail","source_id":"mail","items":[)"
      R"({"content":"far future","source_id":"m1","source_type":"mail","timestamp":"+10000-01-01T00:00:00+00:00"},)"
      R"({"content":"long ago","source_id":"m2","source_type":"mail","timestamp":"-001200-06-01T00:00:00+00:00"},)"
      R"({"content":"no date","source_id":"m3","source_type":"mail","timestamp":"sometime"},)"
      R"({"content":"plain","source_id":"m4","source_type":"mail","timestamp":"2024-01-01T00:00:00Z"}]})";
  auto res = client.Post("/v1/users/u1/sources/items", body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = json_of(res);
  EXPECT_EQ(answer["accepted"], 4);
  EXPECT_EQ(answer["duplicates"], 0);
  // Three of the four timestamps are odd, yet the count is 1: text without any date counts as
  // unreadable, while a year far outside the usual range does not count just for that. All four
  // items are stored.
  EXPECT_EQ(answer["unreadable_timestamps"], 1);
  EXPECT_EQ(total_items(client, "u1"), 4);
}

TEST_F(BackendHardening, RefusesADocxBombWith422) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  std::string paragraphs;
  while (paragraphs.size() < (size_t{64} << 20))
    paragraphs += "<w:p/><w:p/><w:p/><w:p/><w:p/><w:p/><w:p/><w:p/>";
  const std::string docx = testing::make_docx(paragraphs);
  ASSERT_LT(docx.size(), 200u * 1024);
  httplib::MultipartFormDataItems form = {{"file", docx, "bomb.docx", "application/octet-stream"}};
  auto res = client.Post("/v1/users/u1/sources/upload", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(json_of(res)["error"], "could not read bomb.docx: document too large to read");
}

}  // namespace
}  // namespace qnl
