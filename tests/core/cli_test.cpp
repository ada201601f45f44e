// Runs the real executable the way tools and end-to-end tests do.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The arguments are pasted into a command line, so JSON has to carry its own shell quotes, as in
// '{"a":1}'.
qnl::testing::CommandRun run(const std::string& arguments) {
  return qnl::testing::run_command(std::string(QNL_DESKTOP_BINARY) + " " + arguments);
}

TEST(Cli, InvokePrintsOneJsonLine) {
  struct Case {
    const char* args;
    int status;
    const char* out;
  } cases[] = {
      {"--version", 0, "qnl-desktop 0.1.0\n"},
      {"invoke ping", 0, "\"pong\"\n"},
      {"invoke ping '{\"a\":1}'", 0, "\"pong\"\n"},
      {"invoke nope", 1, "\"command nope not found\"\n"},
      {"invoke ping '[1]'", 1, "\"invalid args for command `ping`: expected a JSON object\"\n"},
      {"invoke ping 'not json'", 1,
       "\"invalid args for command `ping`: expected a JSON object\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

TEST(Cli, ArgumentErrorsStopBeforeAnyRequest) {
  qnl::testing::RecordingServer server;
  qnl::testing::ScopedEnv env("QNL_API_URL", server.url());
  const auto missing = run("invoke ingest_mail '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("userId"), std::string::npos) << missing.out;
  // Together with the error naming userId, an empty request list shows that arguments are checked
  // before the backend is contacted.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Cli, StopSignalCancelsARequestThatGetsNoAnswer) {
  qnl::testing::TempDir home;
  qnl::testing::write_file(home.path() / "Notes" / "a.md", "a note");
  qnl::testing::ScopedEnv env("HOME", home.path().string());
  for (const int signal : {SIGTERM, SIGINT}) {
    qnl::testing::SilentServer silent;
    qnl::testing::ScopedEnv api("QNL_API_URL", silent.url());
    const auto pid_file = home.path() / "invoke.pid";
    std::filesystem::remove(pid_file);
    // The signal goes once the request is under way, however long the program takes to start
    // on a loaded machine; timeout passes it and the program's own exit status on, and bounds
    // the run if the request never comes.
    std::optional<qnl::testing::CommandRun> r;
    std::thread invoking([&] {
      r = qnl::testing::run_command("timeout --preserve-status 120 " +
                                    std::string(QNL_DESKTOP_BINARY) +
                                    " invoke ingest_notes '{\"userId\":\"u\"}' & echo $! > " +
                                    pid_file.string() + "; wait $!");
    });
    const bool connected = silent.wait_for_connection(std::chrono::seconds(60));
    std::string pid_text;
    for (int i = 0; i < 100 && pid_text.empty(); ++i) {
      std::ifstream(pid_file) >> pid_text;
      if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (connected && !pid_text.empty()) kill(std::stoi(pid_text), signal);
    invoking.join();
    ASSERT_TRUE(connected) << signal;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 1) << signal;
    EXPECT_EQ(
        r->out,
        "{\"kind\":\"http_error\",\"message\":\"request cancelled: the host is shutting down\"}\n")
        << signal;
  }
}

// `invoke` without QNL_API_URL uses the default address, 127.0.0.1:8000: a development
// server there gets nothing of the user's, only the identity question.
TEST(Cli, InvokeSendsNothingToAnotherProgramOnTheDefaultPort) {
  httplib::Server stranger;
  std::vector<std::string> seen;
  std::mutex mutex;
  stranger.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(mutex);
    seen.push_back(req.method + " " + req.path + " " + req.body);
  });
  stranger.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>Directory listing</html>", "text/html");
  });
  stranger.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 501;
    res.set_content("<html>Unsupported method</html>", "text/html");
  });
  if (!stranger.bind_to_port("127.0.0.1", 8000)) GTEST_SKIP() << "port 8000 is in use here";
  std::thread serving([&] { stranger.listen_after_bind(); });
  qnl::testing::TempDir home;
  qnl::testing::write_file(home.path() / "Notes" / "bank.md", "SECRET-NOTE my bank PIN");
  qnl::testing::ScopedEnv api("QNL_API_URL", std::nullopt);
  qnl::testing::ScopedEnv env("HOME", home.path().string());
  const auto r = run("invoke ingest_notes '{\"userId\":\"me\"}'");
  stranger.stop();
  serving.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.starts_with("{\"kind\":\"http_error\",\"message\":\"backend unavailable: port "
                        "8000 on 127.0.0.1 is held by another program"))
      << r.out;
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) EXPECT_EQ(request, "GET /v1/service ") << request;
}

}  // namespace
