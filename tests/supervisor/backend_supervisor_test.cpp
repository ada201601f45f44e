/*
 * Drives BackendSupervisor against a stub program whose behaviour is picked by the STUB_MODE
 * variable, and checks launch_from_environment with a table of made-up environments. Each
 * supervisor test gets a fresh home directory, and the stub leaves its traces there: a line in
 * starts.txt for each start and, when it serves, its pid in serving.pid. The tests read those
 * files, probe the port and signal pids to tell who started a process and whether it is still
 * there. STUB_MODE has to be set before ensure() runs, because the child inherits the environment
 * at its start.
 */
#include "core/backend_supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::TempDir;

// A loopback port that nothing listens on right now.
int free_port() {
  // The number is free only because this server is destroyed on return; nothing reserves it
  // afterwards.
  RecordingServer server;
  return server.port();
}

// A missing file gives an empty string rather than an error, so callers assert on the content.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives 0 for a missing file. On starts.txt the result is the number of backend starts, since the
// stub appends one line with its pid each time.
int line_count(const fs::path& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so for a
// child a false answer also shows that it was waited for.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// GoogleTest builds a new fixture for each test, so no start recorded by one test is counted in
// another.
class SupervisorTest : public ::testing::Test {
 protected:
  // The state directory is only named here, not created, which lets the tests check the
  // permissions it is given later.
  BackendLaunch launch(int port, std::chrono::milliseconds timeout = 10s) const {
    return {.program = QNL_STUB_BACKEND,
            .state_dir = home.path() / "quenloft",
            .port = port,
            .start_timeout = timeout};
  }
  TempDir home;
};

TEST_F(SupervisorTest, StartsOneWhenNoneAnswersAndStopsIt) {
  ScopedEnv mode("STUB_MODE", "serve");
  const int port = free_port();
  BackendSupervisor supervisor(launch(port));
  ASSERT_TRUE(supervisor.ensure().ok());
  const auto pid = supervisor.started_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(backend_answers("127.0.0.1", port, 1s));
  // Asked again, it uses the one it has.
  ASSERT_TRUE(supervisor.ensure().ok());
  // Still one line after two ensure() calls: the second found the running backend and launched
  // nothing.
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 1);

  struct stat info {};
  // Both directories must be open to their owner alone; the mask 0777 strips the file type bits
  // from st_mode before comparing.
  for (const fs::path& dir : {home.path() / "quenloft", home.path() / "quenloft" / "storage"}) {
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat((home.path() / "quenloft" / "backend.log").c_str(), &info), 0);
  // Only group and other bits are tested, so 0600 passes (0600 & 0077 is 0) and 0640 fails (leaves
  // 0040).
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_NE(read_text(home.path() / "quenloft" / "backend.log").find("stub listening"),
            std::string::npos);

  supervisor.stop();
  EXPECT_FALSE(supervisor.started_pid().has_value());
  EXPECT_FALSE(running(*pid));  // reaped, not a zombie
  EXPECT_FALSE(backend_answers("127.0.0.1", port, 500ms));
}

TEST_F(SupervisorTest, UsesARunningBackendAndLeavesItAlone) {
  RecordingServer other;
  {
    // The inner block destroys the supervisor before the checks below, so they also cover what its
    // destructor does to a backend it did not start.
    BackendSupervisor supervisor(launch(other.port()));
    ASSERT_TRUE(supervisor.ensure().ok());
    EXPECT_FALSE(supervisor.started_pid().has_value());
  }
  EXPECT_FALSE(fs::exists(home.path() / "quenloft" / "starts.txt"));
  EXPECT_TRUE(backend_answers("127.0.0.1", other.port(), 1s));
}

TEST_F(SupervisorTest, StartsAgainWhenTheBackendWentAway) {
  ScopedEnv mode("STUB_MODE", "serve");
  const int port = free_port();
  BackendSupervisor supervisor(launch(port));
  ASSERT_TRUE(supervisor.ensure().ok());
  const pid_t first = *supervisor.started_pid();
  ::kill(first, SIGKILL);
  // Waits for the killed process to stop answering. Without this, ensure() could still reach the
  // old one and rightly start nothing.
  for (int i = 0; i < 50 && backend_answers("127.0.0.1", port, 200ms); ++i)
    std::this_thread::sleep_for(20ms);
  const Status again = supervisor.ensure();
  ASSERT_TRUE(again.ok()) << again.error().message;
  ASSERT_TRUE(supervisor.started_pid().has_value());
  EXPECT_NE(*supervisor.started_pid(), first);
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 2);
}

TEST_F(SupervisorTest, ConcurrentCallersStartOnlyOneBackend) {
  ScopedEnv mode("STUB_MODE", "serve");
  const int port = free_port();
  // Separate supervisors stand for separate windows: only the lock file keeps them apart.
  std::vector<std::unique_ptr<BackendSupervisor>> windows;
  for (int i = 0; i < 4; ++i) windows.push_back(std::make_unique<BackendSupervisor>(launch(port)));
  std::vector<std::thread> threads;
  // Elements are int, not bool: threads may write to different int elements at once, but
  // std::vector<bool> packs its values into shared words and would race.
  std::vector<int> ok(windows.size(), 0);
  for (size_t i = 0; i < windows.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { ok[i] = windows[i]->ensure().ok(); });
  }
  for (auto& thread : threads) thread.join();
  for (int answered : ok) EXPECT_TRUE(answered);
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 1);
  // All four calls succeed, yet one supervisor alone may hold a pid; the other three must have
  // settled for the backend it started.
  int owners = 0;
  for (auto& window : windows) owners += window->started_pid().has_value();
  EXPECT_EQ(owners, 1);
}

// How a backend that leaves early is reported: its last log line, or the one that won the
// address race is used instead.
TEST_F(SupervisorTest, EarlyExitAndSilence) {
  {
    // In this mode the stub prints its complaint and returns 1. The error has to carry both the
    // exit status and that printed line.
    ScopedEnv mode("STUB_MODE", "exit");
    const int port = free_port();
    BackendSupervisor supervisor(launch(port));
    const Status status = supervisor.ensure();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, Error::Kind::http_error);
    EXPECT_NE(status.error().message.find("exited with status 1"), std::string::npos)
        << status.error().message;
    EXPECT_NE(status.error().message.find("port " + std::to_string(port) + " is in use"),
              std::string::npos)
        << status.error().message;
    EXPECT_FALSE(supervisor.started_pid().has_value());
  }
  {
    // The launched stub exits with status 1 at once, while its forked copy sleeps 300 ms and then
    // serves the same port. ensure() must therefore keep probing after its own child is gone, and
    // it ends up owning no process.
    ScopedEnv mode("STUB_MODE", "handoff");
    const int port = free_port();
    BackendSupervisor supervisor(launch(port));
    EXPECT_TRUE(supervisor.ensure().ok());
    EXPECT_FALSE(supervisor.started_pid().has_value());
    // The stub writes this file before it begins to answer, so it is there once ensure() has
    // succeeded.
    const pid_t other = std::stoi(read_text(home.path() / "quenloft" / "serving.pid"));
    supervisor.stop();
    EXPECT_TRUE(running(other));  // not ours to stop
    ::kill(other, SIGTERM);
  }
  {
    ScopedEnv mode("STUB_MODE", "silent");
    // The stub never opens the port in this mode, so the short timeout is what ends the wait.
    BackendSupervisor supervisor(launch(free_port(), 600ms));
    const Status status = supervisor.ensure();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("did not answer"), std::string::npos)
        << status.error().message;
    const auto pid = supervisor.started_pid();
    ASSERT_TRUE(pid.has_value());  // still ours: stop() ends it
    supervisor.stop();
    EXPECT_FALSE(running(*pid));
  }
  {
    BackendLaunch missing = launch(free_port());
    missing.program = (home.path() / "no-such-backend").string();
    BackendSupervisor supervisor(missing);
    const Status status = supervisor.ensure();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("no qnl-backend program was found"), std::string::npos);
  }
}

TEST_F(SupervisorTest, StopWhileStartingEndsTheStartedBackend) {
  ScopedEnv mode("STUB_MODE", "silent");
  BackendSupervisor supervisor(launch(free_port(), 30s));
  supervisor.ensure_in_background();
  // Polls for up to about 2 s until the stub has noted its start, so that stop() meets a live
  // process still being waited for.
  for (int i = 0; i < 200 && !fs::exists(home.path() / "quenloft" / "starts.txt"); ++i)
    std::this_thread::sleep_for(10ms);
  const std::string started = read_text(home.path() / "quenloft" / "starts.txt");
  ASSERT_FALSE(started.empty());
  const auto began = std::chrono::steady_clock::now();
  supervisor.stop();
  // Far below the 30 s start timeout: stop() has to break off the wait, not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(running(std::stoi(started)));
  // A stopped supervisor refuses to start another backend.
  EXPECT_FALSE(supervisor.ensure().ok());
}

TEST_F(SupervisorTest, CancelledWaitsReturnAndTheBackendRunsUntilStopped) {
  ScopedEnv mode("STUB_MODE", "silent");
  BackendSupervisor supervisor(launch(free_port(), 30s));
  std::optional<Status> waited;
  std::thread command([&] { waited = supervisor.ensure(); });
  // The pid shows up while ensure() is still blocked on the other thread, which is the moment to
  // cancel.
  for (int i = 0; i < 200 && !supervisor.started_pid(); ++i) std::this_thread::sleep_for(10ms);
  const auto began = std::chrono::steady_clock::now();
  supervisor.cancel_waits();
  command.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->ok());
  const auto pid = supervisor.started_pid();
  ASSERT_TRUE(pid.has_value());
  // Cancelling gives up the waiting only; the process stays owned by the supervisor until stop().
  EXPECT_TRUE(running(*pid));
  supervisor.stop();
  EXPECT_FALSE(running(*pid));
}

TEST(LaunchFromEnvironment, ReadsTheUsersFolders) {
  TempDir dir;
  const fs::path present = dir.path() / "qnl-backend";
  // The temporary stream closes at the end of this statement, so the file exists before its
  // permissions are set.
  std::ofstream(present) << "#!/bin/sh\n";
  fs::permissions(present, fs::perms::owner_all);
  const fs::path absent = dir.path() / "absent" / "qnl-backend";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<fs::path> candidates;
    bool launches;
    std::string program;
    std::string state_dir;
  };
  const std::vector<Case> cases = {
      {"chosen address: nothing started",
       {{"QNL_API_URL", "http://127.0.0.1:9"}, {"HOME", "/h"}},
       {present},
       false,
       "",
       ""},
      {"empty address still chosen",
       {{"QNL_API_URL", ""}, {"HOME", "/h"}},
       {present},
       false,
       "",
       ""},
      {"data home",
       {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
       {absent, present},
       true,
       present.string(),
       "/d/quenloft"},
      {"relative data home ignored",
       {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}},
       {present},
       true,
       present.string(),
       "/h/.local/share/quenloft"},
      {"program override",
       {{"QNL_BACKEND", "/opt/b"}, {"HOME", "/h"}},
       {present},
       true,
       "/opt/b",
       "/h/.local/share/quenloft"},
      {"none installed: named anyway",
       {{"HOME", "/h"}},
       {absent},
       true,
       absent.string(),
       "/h/.local/share/quenloft"},
      {"no home", {}, {present}, true, present.string(), ""},
  };
  for (const Case& c : cases) {
    // Stands in for the real getenv so the rows do not depend on the machine. It returns null for
    // an unset name but "" for an empty value, and the "empty address" row needs that difference.
    const auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto launch = launch_from_environment(getenv, c.candidates);
    // The values are compared only when a launch is expected; rows that start nothing leave
    // program and state_dir blank.
    ASSERT_EQ(launch.has_value(), c.launches) << c.name;
    if (!launch) continue;
    EXPECT_EQ(launch->program, c.program) << c.name;
    EXPECT_EQ(launch->state_dir.string(), c.state_dir) << c.name;
    EXPECT_EQ(launch->port, 8000) << c.name;
  }
}

}  // namespace
}  // namespace qnl
