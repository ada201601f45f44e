// The lifetime of a backend a window started, with the real qnl-backend: it outlives a window
// that is killed or quits while a run goes, tells the desktop when that run ends, stops once
// idle, and a later window takes it over. Each test has a private session bus with a fake
// notification service on it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/backend_owner.h"
#include "common/desktop_notification.h"
#include "core/backend_supervisor.h"
#include "fake_notification_service.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeNotificationService;
using testing::RecordingServer;
using testing::TempDir;

constexpr const char* kUser = "lifetime-user";

int free_port() {
  RecordingServer server;
  return server.port();
}

// A private session bus for the test and the processes it starts (they inherit its address).
class SessionBus {
 public:
  SessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~SessionBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

 private:
  GTestDBus* bus_;
};

TEST(DesktopNotification, ReachesTheServiceAndSaysWhenThereIsNone) {
  SessionBus bus;
  {
    const auto none = send_desktop_notification("quenloft", "quenloft", "your model is ready.");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(
        none.error().message.starts_with("desktop notification: the notification "
                                         "service did not answer: "))
        << none.error().message;
  }
  FakeNotificationService service;
  ASSERT_TRUE(service.ok());
  const auto sent = send_desktop_notification("quenloft", "quenloft", "your model is ready.");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(*sent, 1u);
  const auto shown = service.wait_for(1, 1s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, "quenloft");
  EXPECT_EQ(shown[0].title, "quenloft");
  EXPECT_EQ(shown[0].body, "your model is ready.");
}

#ifdef QNL_REAL_BACKEND
class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real backend with a pause before each stage: a run lasts several seconds.
    program_ = home_.path() / "slow-backend";
    std::ofstream(program_) << "#!/bin/sh\nexec '" << QNL_REAL_BACKEND
                            << "' --stage-delay-ms 2500 \"$@\"\n";
    fs::permissions(program_, fs::perms::owner_all);
  }

  BackendLaunch launch() const {
    return {.program = program_.string(),
            .state_dir = home_.path() / "quenloft",
            .port = port_,
            .start_timeout = 20s};
  }
  fs::path record_file() const { return home_.path() / "quenloft" / "backend.owner"; }

  // Starts a window in a child process that starts the backend and then only waits.
  pid_t start_window() const {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t window = ::fork();
    if (window == 0) {
      ::close(ready[0]);
      BackendSupervisor supervisor(launch());
      const char answer = supervisor.ensure().ok() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    return window;
  }

  std::string start_run() const {
    httplib::Client client("127.0.0.1", port_);
    const auto res =
        client.Post(std::string("/v1/users/") + kUser + "/runs", "{}", "application/json");
    EXPECT_TRUE(res && res->status == 202);
    if (!res) return "";
    return nlohmann::json::parse(res->body).value("job_id", "");
  }

  // The state of the user's latest run: "running", "completed", "failed", or "" when the
  // backend does not answer.
  std::string run_state() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(2s);
    const auto res = client.Get(std::string("/v1/users/") + kUser + "/status");
    if (!res || res->status != 200) return "";
    const auto status = nlohmann::json::parse(res->body);
    return status["latest_run"].is_object() ? status["latest_run"].value("state", "") : "";
  }

  // Waits for the run to end, checking that `backend` runs all the while.
  std::string wait_for_run_end(const ProcessMark& backend) const {
    const auto deadline = Clock::now() + 60s;
    std::string state = run_state();
    while (state == "running" && Clock::now() < deadline) {
      EXPECT_TRUE(is_running(backend));
      std::this_thread::sleep_for(200ms);
      state = run_state();
    }
    return state;
  }

  static bool ends_within(const ProcessMark& backend, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (!is_running(backend)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return !is_running(backend);
  }

  static void expect_notice(const std::vector<testing::ShownNotification>& shown,
                            const std::string& state) {
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "quenloft");
    if (state == "completed") {
      EXPECT_EQ(shown[0].body, "your model is ready.");
    } else {
      EXPECT_TRUE(shown[0].body.starts_with("training failed: ")) << shown[0].body;
    }
  }

  TempDir home_;
  fs::path program_;
  int port_ = free_port();
  SessionBus bus_;
};

// The window is killed mid-run: the backend finishes the run, tells the desktop, and stops
// once idle (after the grace in which another window could take it over).
TEST_F(LifetimeTest, AKilledWindowsRunGoesOnAndTheBackendEndsWhenIdle) {
  const pid_t window = start_window();
  const auto record = read_backend_owner(record_file());
  ASSERT_TRUE(record.has_value());
  FakeNotificationService notifications;
  ASSERT_TRUE(notifications.ok());
  ASSERT_FALSE(start_run().empty());
  ::kill(window, SIGKILL);
  ::waitpid(window, nullptr, 0);

  const std::string state = wait_for_run_end(record->backend);
  ASSERT_NE(state, "running");
  expect_notice(notifications.wait_for(1, 5s), state);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(is_running(record->backend));  // still within the grace
  EXPECT_TRUE(ends_within(record->backend, 15s));
}

// A second window takes over the backend of a killed window while its run goes: the pages of
// that window follow the run (the backend answers), nothing is sent to the desktop because a
// window is there, and the backend stays until that window lets it go.
TEST_F(LifetimeTest, ASecondWindowTakesOverARunningBackend) {
  const pid_t window = start_window();
  const auto record = read_backend_owner(record_file());
  ASSERT_TRUE(record.has_value());
  FakeNotificationService notifications;
  ASSERT_TRUE(notifications.ok());
  const std::string job = start_run();
  ::kill(window, SIGKILL);
  ::waitpid(window, nullptr, 0);

  BackendSupervisor next(launch());
  ASSERT_TRUE(next.ensure().ok());
  EXPECT_EQ(next.started_pid(), record->backend.pid);
  EXPECT_EQ(read_backend_owner(record_file())->owner.pid, ::getpid());
  EXPECT_EQ(run_state(), "running");
  ASSERT_NE(wait_for_run_end(record->backend), "running");
  EXPECT_TRUE(notifications.wait_for(1, 4s).empty());
  EXPECT_TRUE(is_running(record->backend));

  next.stop();  // idle: it ends at once
  EXPECT_FALSE(is_running(record->backend));
  EXPECT_FALSE(fs::exists(record_file()));
}

// The window quits mid-run: the backend stays for the run (its record too, for a later
// window), tells the desktop when it ends, and then stops without waiting.
TEST_F(LifetimeTest, AWindowThatQuitsMidRunLeavesTheBackendToFinish) {
  FakeNotificationService notifications;
  ASSERT_TRUE(notifications.ok());
  BackendSupervisor window(launch());
  ASSERT_TRUE(window.ensure().ok());
  const auto record = read_backend_owner(record_file());
  ASSERT_TRUE(record.has_value());
  ASSERT_FALSE(start_run().empty());
  window.stop();
  EXPECT_TRUE(is_running(record->backend));
  EXPECT_TRUE(fs::exists(record_file()));

  const std::string state = wait_for_run_end(record->backend);
  ASSERT_NE(state, "running");
  expect_notice(notifications.wait_for(1, 5s), state);
  EXPECT_TRUE(ends_within(record->backend, 5s));
}
#endif

}  // namespace
}  // namespace qnl
