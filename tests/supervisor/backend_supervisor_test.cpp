/*
 * Drives BackendSupervisor through whole lifetimes against a stub program whose behaviour
 * STUB_MODE selects, or against in-process servers that already hold the port. Each supervisor
 * plays one window: ensure() finds, starts or takes over a backend, started_pid() tells whether
 * this window holds it, and stop() ends only a held one. What happened is read back from the state
 * directory, where starts.txt gains a line per start, backend.log takes the output and
 * backend.owner pairs the backend with its window. STUB_MODE has to be set before ensure(),
 * because the child inherits the environment. The last tests cover the port lookup, the owner
 * record and the launch settings by themselves.
 */
#include "core/backend_supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/backend_owner.h"
#include "core/port_holder.h"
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
  // The server is a local, so it is gone once the caller has the number; port() is read before its
  // destructor runs.
  RecordingServer server;
  return server.port();
}

// A file that cannot be opened reads as an empty string, so callers check for emptiness before
// they parse the text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing file counts as 0 lines, and a last line without a newline still counts: "a\nb" gives
// 2.
int line_count(const fs::path& path) {
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody has
// waited for still exists, so false after stop() also proves that the child was reaped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

// GoogleTest builds a new fixture for each test, so starts.txt begins absent every time. Blocks
// inside one test share the same home, and with it the files that earlier blocks left there.
class SupervisorTest : public ::testing::Test {
 protected:
  // Only names the state directory; nothing is created here. Tests in "silent" mode pass their own
  // timeout: a short one to reach it, a long one to show that something else ended the wait.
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
  // Kept as a copy because started_pid() is empty after stop(), while the check that the process
  // is gone still needs the number.
  const auto pid = supervisor.started_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(backend_answers("127.0.0.1", port, 1s));
  // Asked again, it uses the one it has.
  ASSERT_TRUE(supervisor.ensure().ok());
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 1);

  struct stat info {};
  for (const fs::path& dir : {home.path() / "quenloft", home.path() / "quenloft" / "storage"}) {
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    // The mask drops the file type bits: a private directory has st_mode 040700, and 040700 & 0777
    // is 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat((home.path() / "quenloft" / "backend.log").c_str(), &info), 0);
  // Tests just the group and other bits, so 0600 passes, while 0644 would leave 0044 and fail.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_NE(read_text(home.path() / "quenloft" / "backend.log").find("stub listening"),
            std::string::npos);

  supervisor.stop();
  EXPECT_FALSE(supervisor.started_pid().has_value());
  EXPECT_FALSE(running(*pid));  // reaped, not a zombie
  EXPECT_FALSE(backend_answers("127.0.0.1", port, 500ms));
}

// Answers the identity route as qnl-backend does.
void answer_as_backend(const httplib::Request& req, httplib::Response& res) {
  // Only the identity route gets an answer; any other path is a 404.
  if (req.path == "/v1/service") {
    res.set_content(R"({"service":"qnl-backend","version":"0.1.0"})", "application/json");
  } else {
    res.status = 404;
  }
}

TEST_F(SupervisorTest, UsesARunningBackendAndLeavesItAlone) {
  RecordingServer other(answer_as_backend);
  {
    // The inner scope runs the supervisor's destructor before the checks below, so they also show
    // that destroying a window leaves a backend it did not start alone.
    BackendSupervisor supervisor(launch(other.port()));
    ASSERT_TRUE(supervisor.ensure().ok());
    EXPECT_FALSE(supervisor.started_pid().has_value());
  }
  // No starts.txt means that the stub was never run, not even briefly.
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
  // SIGKILL takes effect asynchronously. Without this wait ensure() could still get an answer from
  // the dying backend and start nothing. The loop gives up after 50 rounds.
  for (int i = 0; i < 50 && backend_answers("127.0.0.1", port, 200ms); ++i)
    std::this_thread::sleep_for(20ms);
  const Status again = supervisor.ensure();
  ASSERT_TRUE(again.ok()) << again.error().message;
  ASSERT_TRUE(supervisor.started_pid().has_value());
  EXPECT_NE(*supervisor.started_pid(), first);
  // Both starts write to the same state directory, so the killed backend's line is still there
  // beside the new one.
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 2);
}

TEST_F(SupervisorTest, ConcurrentCallersStartOnlyOneBackend) {
  ScopedEnv mode("STUB_MODE", "serve");
  const int port = free_port();
  // Separate supervisors stand for separate windows: only the lock file keeps them apart.
  std::vector<std::unique_ptr<BackendSupervisor>> windows;
  windows.reserve(4);
  for (int i = 0; i < 4; ++i) windows.push_back(std::make_unique<BackendSupervisor>(launch(port)));
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring elements would race. Each thread here writes an int of its own, which is read
  // only after the joins.
  std::vector<int> ok(windows.size(), 0);
  for (size_t i = 0; i < windows.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] { ok[i] = windows[i]->ensure().ok(); });
  }
  for (auto& thread : threads) thread.join();
  // The three windows that started nothing must succeed too, by using the backend of the fourth.
  for (int answered : ok) EXPECT_TRUE(answered);
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 1);
  int owners = 0;
  // has_value() adds 0 or 1, so the sum is the number of windows that hold the backend.
  for (auto& window : windows) owners += window->started_pid().has_value();
  EXPECT_EQ(owners, 1);
}

// How a backend that leaves early is reported: its last log line, or the one that won the
// address race is used instead.
TEST_F(SupervisorTest, EarlyExitAndSilence) {
  {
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
    // In this mode the started process leaves and another one answers on the port. ensure()
    // therefore succeeds, yet there is no started pid, as the child of this window is gone.
    ScopedEnv mode("STUB_MODE", "handoff");
    const int port = free_port();
    BackendSupervisor supervisor(launch(port));
    EXPECT_TRUE(supervisor.ensure().ok());
    EXPECT_FALSE(supervisor.started_pid().has_value());
    const pid_t other = std::stoi(read_text(home.path() / "quenloft" / "serving.pid"));
    // With nothing held, stop() must not touch the process that answers. The test then ends that
    // process itself, since no supervisor will.
    supervisor.stop();
    EXPECT_TRUE(running(other));  // not ours to stop
    ::kill(other, SIGTERM);
  }
  {
    // The stub runs but never answers, so ensure() fails only after the 600 ms start timeout.
    ScopedEnv mode("STUB_MODE", "silent");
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
    // Nothing creates this path in the temporary home, and the port is free, so the failure comes
    // from the program and not from the address.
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
  // Waits up to 200 × 10 ms, about 2 s, for the background start to reach the stub; stopping
  // earlier could find no process to end.
  for (int i = 0; i < 200 && !fs::exists(home.path() / "quenloft" / "starts.txt"); ++i)
    std::this_thread::sleep_for(10ms);
  const std::string started = read_text(home.path() / "quenloft" / "starts.txt");
  // The text goes to std::stoi below, which throws on an empty string.
  ASSERT_FALSE(started.empty());
  const auto began = std::chrono::steady_clock::now();
  supervisor.stop();
  // The start timeout is 30 s, so returning within 5 s shows that stop() interrupts the wait
  // instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(running(std::stoi(started)));
  // A stopped supervisor stays stopped: a later ensure() fails rather than starting a backend that
  // nobody would end.
  EXPECT_FALSE(supervisor.ensure().ok());
}

TEST_F(SupervisorTest, CancelledWaitsReturnAndTheBackendRunsUntilStopped) {
  ScopedEnv mode("STUB_MODE", "silent");
  BackendSupervisor supervisor(launch(free_port(), 30s));
  // Empty until ensure() returns, which tells a call that never finished from one that failed. It
  // is written by the thread and read only after join().
  std::optional<Status> waited;
  std::thread command([&] { waited = supervisor.ensure(); });
  // started_pid() is polled while ensure() is still waiting in the other thread, so it has to be
  // readable during a start and filled in before the backend answers.
  for (int i = 0; i < 200 && !supervisor.started_pid(); ++i) std::this_thread::sleep_for(10ms);
  const auto began = std::chrono::steady_clock::now();
  supervisor.cancel_waits();
  command.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->ok());
  const auto pid = supervisor.started_pid();
  ASSERT_TRUE(pid.has_value());
  // cancel_waits() ends the waiting, not the process: the backend stays held by this supervisor
  // until stop().
  EXPECT_TRUE(running(*pid));
  supervisor.stop();
  EXPECT_FALSE(running(*pid));
}

#ifdef QNL_REAL_BACKEND
TEST_F(SupervisorTest, TheRealBackendIsOurs) {
  BackendLaunch real = launch(free_port());
  // Replaces the stub, so the identity answer comes from the real program and a mismatch between
  // it and the probe shows up here.
  real.program = QNL_REAL_BACKEND;
  BackendSupervisor supervisor(real);
  const Status status = supervisor.ensure();
  ASSERT_TRUE(status.ok()) << status.error().message;
  const auto pid = supervisor.started_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(probe_backend("127.0.0.1", real.port, 1s), BackendProbe::ours);
  supervisor.stop();
  EXPECT_FALSE(running(*pid));
}
#endif

// Whatever else holds the port is not our backend: nothing is started, nothing but the
// identity question reaches it, and the one line says whose port it is.
TEST_F(SupervisorTest, AnotherProgramOnThePortGetsNothing) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
  };
  // Each row breaks a different part of the identity answer: the status, the content type, the
  // JSON itself, or the service value and its type. A 404 with the right body is refused just as a
  // 200 with the wrong name is.
  const Case cases[] = {
      {"development server's 501", 501, "text/html", "<html>Unsupported method</html>"},
      {"an HTML page", 200, "text/html", "<html>Directory listing</html>"},
      {"not found", 404, "application/json", R"({"service":"qnl-backend"})"},
      {"another service", 200, "application/json", R"({"service":"qnl-other","version":"1"})"},
      {"service is not a string", 200, "application/json", R"({"service":["qnl-backend"]})"},
      {"right words, wrong type", 200, "text/plain", R"({"service":"qnl-backend"})"},
      {"not JSON", 200, "application/json", "qnl-backend"},
  };
  ScopedEnv mode("STUB_MODE", "serve");
  for (const Case& c : cases) {
    // Holds c by reference, which is valid because the array outlives the server made in each
    // round.
    RecordingServer stranger([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.type);
    });
    BackendSupervisor supervisor(launch(stranger.port()));
    EXPECT_FALSE(supervisor.refusal(0ms).has_value()) << c.name;  // not looked yet
    const Status status = supervisor.ensure();
    ASSERT_FALSE(status.ok()) << c.name;
    const std::string expected = "backend unavailable: port " + std::to_string(stranger.port()) +
                                 " on 127.0.0.1 is held by another program (";
    EXPECT_TRUE(status.error().message.starts_with(expected)) << status.error().message;
    // The test process itself holds the stranger's socket.
    EXPECT_NE(status.error().message.find("pid " + std::to_string(::getpid()) + "), not by " +
                                          "qnl-backend: nothing is sent to it"),
              std::string::npos)
        << status.error().message;
    // "backend unavailable: " is 21 characters long, so refusal() must be the same message without
    // that prefix.
    EXPECT_EQ(supervisor.refusal(0ms), status.error().message.substr(21)) << c.name;
    EXPECT_FALSE(supervisor.started_pid().has_value()) << c.name;
    EXPECT_FALSE(fs::exists(home.path() / "quenloft" / "starts.txt")) << c.name;
    for (const auto& request : stranger.requests()) {
      EXPECT_EQ(request.method + " " + request.path, "GET /v1/service") << c.name;
      EXPECT_TRUE(request.body.empty()) << c.name;
    }
  }
  // One that accepts and never answers holds the port as much as one that answers wrongly.
  testing::SilentServer silent;
  // Takes the digits after the last colon: a url ending in ":8123" gives 8123.
  const int silent_port = std::stoi(silent.url().substr(silent.url().rfind(':') + 1));
  BackendSupervisor supervisor(launch(silent_port));
  const Status status = supervisor.ensure();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("is held by another program"), std::string::npos)
      << status.error().message;
  EXPECT_FALSE(fs::exists(home.path() / "quenloft" / "starts.txt"));
}

// The pages learn of a taken port through refusal() and the listener, once per change.
TEST_F(SupervisorTest, RefusalIsToldOnceAndClearsWhenTheBackendIsOurs) {
  int told = 0;
  int port = 0;
  {
    RecordingServer stranger;
    port = stranger.port();
    BackendSupervisor supervisor(launch(port));
    // Registered before the first ensure(), since that call already brings the change to be told.
    supervisor.on_refusal([&told] { ++told; });
    EXPECT_FALSE(supervisor.ensure().ok());
    EXPECT_FALSE(supervisor.ensure().ok());
    // The second refusal repeats the first, so it is no change and the listener stays quiet.
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(supervisor.refusal(0ms).has_value());
  }
  ScopedEnv mode("STUB_MODE", "serve");
  // A new supervisor that was never refused: finding its own backend is no change either, so the
  // count stays at 1.
  BackendSupervisor supervisor(launch(free_port()));
  supervisor.on_refusal([&told] { ++told; });
  ASSERT_TRUE(supervisor.ensure().ok());
  EXPECT_EQ(supervisor.refusal(0ms), std::nullopt);
  EXPECT_EQ(told, 1);
}

TEST(PortHolder, NamesTheListeningProcess) {
  RecordingServer server;
  const auto holder = find_port_holder(server.port());
  ASSERT_TRUE(holder.has_value());
  // The server runs inside the test process, so the holder found must be this very pid.
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_FALSE(holder->name.empty());
  EXPECT_FALSE(find_port_holder(free_port()).has_value());
}

// A backend.log that is a directory is named as the problem, not as the program.
TEST_F(SupervisorTest, LogThatIsADirectoryIsSaidPlainly) {
  ScopedEnv mode("STUB_MODE", "serve");
  // Also creates the state directory, so the supervisor meets a folder that exists with a
  // directory where its log belongs.
  fs::create_directories(home.path() / "quenloft" / "backend.log");
  BackendSupervisor supervisor(launch(free_port()));
  const Status status = supervisor.ensure();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "backend unavailable: its log " + (home.path() / "quenloft" / "backend.log").string() +
                " is a directory; move it away so that a log file can be written there");
  // The log is found unusable before anything is launched, so the stub has left no trace.
  EXPECT_FALSE(fs::exists(home.path() / "quenloft" / "starts.txt"));
}

// A window killed with SIGKILL leaves its backend running; the next window takes it over
// (and stops it when it quits) instead of leaving it to nobody. While the window that
// started it lives, another one leaves it alone.
TEST_F(SupervisorTest, TheNextWindowTakesOverABackendWhoseWindowWasKilled) {
  ScopedEnv mode("STUB_MODE", "serve");
  const int port = free_port();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The window needs a process of its own: only then can it be killed without running its
  // destructors, and only then does its pid differ from that of the windows below.
  const pid_t window = ::fork();
  ASSERT_GE(window, 0);
  if (window == 0) {
    ::close(ready[0]);
    BackendSupervisor first(launch(port));
    const char answer = first.ensure().ok() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    // Keeps the supervisor alive as owner until SIGKILL. pause() returns after a handled signal,
    // hence the loop; leaving it would run the rest of the test a second time in the child.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child's ensure() has returned. The parent closed its own write end first, so
  // a child that dies early gives end of file, a read of 0, instead of a hang.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  const fs::path record = home.path() / "quenloft" / "backend.owner";
  const auto started = read_backend_owner(record);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->owner.pid, window);
  const pid_t backend = started->backend.pid;
  EXPECT_TRUE(running(backend));
  {
    BackendSupervisor beside(launch(port));  // the first window still lives
    ASSERT_TRUE(beside.ensure().ok());
    // The backend answers, so ensure() succeeds, but its recorded owner is alive and it is not
    // taken over.
    EXPECT_FALSE(beside.started_pid().has_value());
  }
  EXPECT_TRUE(running(backend));

  ::kill(window, SIGKILL);
  ::waitpid(window, nullptr, 0);
  // Two windows at once: one of them takes it over.
  BackendSupervisor first(launch(port)), second(launch(port));
  // By now the old window is killed and reaped, so both callers see a record whose owner is gone
  // and race for it.
  std::thread beside([&second] { EXPECT_TRUE(second.ensure().ok()); });
  ASSERT_TRUE(first.ensure().ok());
  beside.join();
  // One that found the lock taken looks again on its next call, and finds the owner alive.
  ASSERT_TRUE(first.ensure().ok());
  ASSERT_TRUE(second.ensure().ok());
  // On two bools != is an exclusive or: exactly one window holds the backend, neither none nor
  // both.
  ASSERT_NE(first.started_pid().has_value(), second.started_pid().has_value());
  BackendSupervisor& next = first.started_pid() ? first : second;
  EXPECT_EQ(next.started_pid(), backend);
  // Both windows live in this process, so the record shows the takeover but not which of them won;
  // started_pid() above tells that.
  EXPECT_EQ(read_backend_owner(record)->owner.pid, ::getpid());
  EXPECT_EQ(line_count(home.path() / "quenloft" / "starts.txt"), 1);  // none started
  next.stop();
  // Compares the whole mark and not just the pid, so another process given the same number would
  // not count as the backend.
  EXPECT_FALSE(is_running(started->backend));
  EXPECT_FALSE(backend_answers("127.0.0.1", port, 500ms));
  EXPECT_FALSE(fs::exists(record));
}

TEST(BackendOwner, RecordsReadBackAndOddFilesAreNone) {
  TempDir dir;
  const fs::path file = dir.path() / "backend.owner";
  const auto self = process_mark(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(is_running(*self));
  // Same pid but a start value one higher: both parts of the mark must match.
  EXPECT_FALSE(is_running({self->pid, self->start + 1}));  // a reused id is another process
  ASSERT_TRUE(write_backend_owner(file, {{123, 456}, *self}).ok());
  const auto back = read_backend_owner(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->backend, (ProcessMark{123, 456}));
  EXPECT_EQ(back->owner, *self);
  // No temporary file may be left beside the record after a successful write.
  EXPECT_FALSE(fs::exists(dir.path() / "backend.owner.tmp"));
  // A record needs both lines, the backend first and then the owner, with numbers in them. A pid
  // of -1 must not get through, because kill() takes it to mean every process the caller may
  // signal.
  for (const char* text : {"", "backend 1 2\n", "owner 1 2\nbackend 3 4\n",
                           "backend -1 2\nowner 1 2", "backend x y\nowner 1 2"}) {
    testing::write_file(file, text);
    EXPECT_FALSE(read_backend_owner(file).has_value()) << text;
  }
}

TEST(LaunchFromEnvironment, ReadsTheUsersFolders) {
  TempDir dir;
  const fs::path present = dir.path() / "qnl-backend";
  // The stream is a temporary, so the file is written and closed at the end of this statement.
  std::ofstream(present) << "#!/bin/sh\n";
  fs::permissions(present, fs::perms::owner_all);
  const fs::path absent = dir.path() / "absent" / "qnl-backend";

  // When launches is false no launch comes back, and program and state_dir are not compared.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<fs::path> candidates;
    bool launches;
    std::string program;
    std::string state_dir;
  };
  // With {absent, present} the first candidate that exists wins, so present is chosen; with only
  // absent it is named all the same, leaving the failure to the start. Without HOME or a data home
  // there is still a launch, but its state directory is empty.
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
    // Stands in for the real getenv, so the process environment is left alone. An unset name gives
    // nullptr and an empty value gives "", which is what tells the "empty address" row from one
    // without QNL_API_URL. The pointers stay valid as long as the case does.
    const auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto launch = launch_from_environment(getenv, c.candidates);
    ASSERT_EQ(launch.has_value(), c.launches) << c.name;
    // The assertion above has already matched this against the row, so an expected empty result
    // just ends the round.
    if (!launch) continue;
    EXPECT_EQ(launch->program, c.program) << c.name;
    EXPECT_EQ(launch->state_dir.string(), c.state_dir) << c.name;
    EXPECT_EQ(launch->port, 8000) << c.name;
  }
}

}  // namespace
}  // namespace qnl
