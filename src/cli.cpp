#include "cli.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <string_view>

#include "commands/command_bridge.h"
#include "core/app_config.h"
#include "core/backend_supervisor.h"
#include "shell/serve/serve.h"
#include "shell/window.h"

namespace qnl {
namespace {

constexpr const char* kUsage =
    "usage: qnl-desktop [--automation]\n"
    "       qnl-desktop invoke COMMAND [ARGS_JSON]\n"
    "       qnl-desktop serve [--port N] [--host ADDR]\n"
    "       qnl-desktop --help | --version\n"
    "\n"
    "With no arguments, opens the application window.\n"
    "  invoke     runs one host command and prints its answer as one line of JSON;\n"
    "             exit status 0 on success, 1 on rejection\n"
    "  serve      serves the pages as a web site over HTTP (loopback by default)\n"
    "  --automation  lets WebDriver control the window (for testing)\n"
    "\n"
    "Without QNL_API_URL, the window uses the backend on http://127.0.0.1:8000, or starts\n"
    "qnl-backend there when none answers (its data and log in $XDG_DATA_HOME/quenloft) and\n"
    "stops it on quit. QNL_BACKEND names another backend program to start. Another program\n"
    "holding that address gets nothing (invoke included).\n";

struct Answer {
  bool ok;
  OrderedJson value;
};

// dump() without an indent keeps the answer on one line, since line breaks inside strings are
// escaped.
int print_answer(const Answer& answer, std::ostream& out) {
  out << answer.value.dump() << '\n';
  out.flush();
  return answer.ok ? 0 : 1;
}

// Writes `port` only on success. The limit of five characters keeps the value at 99999 or less, so
// it cannot overflow before the range check; "65536" gets that far and is refused there.
bool parse_port(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

int run_serve_cli(int argc, char** argv) {
  ServeOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option in last place has no value and falls through to the usage text.
    if ((arg == "--port" || arg == "--host") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--host") {
        options.host = value;
      } else if (!parse_port(value, options.port)) {
        std::cerr << "qnl-desktop: --port takes a number from 0 to 65535\n";
        return 2;
      }
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  return run_serve(options);
}

// Holds SIGINT and SIGTERM back from this thread and the threads it starts while alive, so
// that the thread can take them with sigtimedwait.
class HeldStopSignals {
 public:
  // A blocked signal stays pending instead of ending the process, which is what lets take()
  // collect it later.
  HeldStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~HeldStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;

  // The signal that arrived within `wait`, or 0.
  int take(std::chrono::milliseconds wait) const {
    // Splits the wait into whole seconds and a rest: 1500 ms becomes 1 s and 500000000 ns, so the
    // nanoseconds stay below one second as timespec requires.
    const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                           static_cast<long>(wait.count() % 1000) * 1000000L};
    // A timeout or an interruption returns -1, which is reported as 0, so a caller can simply try
    // again.
    const int received = sigtimedwait(&set_, nullptr, &timeout);
    return received > 0 ? received : 0;
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

}  // namespace

int invoke_command(const std::string& command, const std::string& args_text, std::ostream& out) {
  OrderedJson args = OrderedJson::parse(args_text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_object()) {
    return print_answer(
        {false, "invalid args for command `" + command + "`: expected a JSON object"}, out);
  }
  std::promise<Answer> answered;
  std::future<Answer> answer = answered.get_future();
  {
    // Before the runtime starts its threads, so that they inherit the mask.
    const HeldStopSignals signals;
    Runtime runtime;
    // Without QNL_API_URL the commands use the default address: never when another program
    // holds it. Nothing is started here; a backend that is not running is the request's error.
    BackendGate gate;
    if (const auto launch =
            launch_from_environment([](const char* name) { return std::getenv(name); }, {})) {
      gate = [host = launch->host, port = launch->port] {
        return refuse_other_program(host, port);
      };
    }
    // No UI thread here: answers are delivered on whichever thread produced them.
    CommandBridge bridge(
        runtime, [](const std::function<void()>& run) { run(); }, gate);
    const bool handled = bridge.handle(command, args, [&answered](bool ok, OrderedJson value) {
      answered.set_value({ok, std::move(value)});
    });
    if (!handled) return print_answer({false, "command " + command + " not found"}, out);
    // A stop signal cancels the requests in flight, whose answer then ends the call; a second
    // one ends the process at once, for work that cannot be cancelled.
    bool stopping = false;
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const int received = signals.take(std::chrono::milliseconds(100));
      if (received == 0) continue;
      if (stopping) std::_Exit(128 + received);
      stopping = true;
      runtime.request_stop();
    }
  }
  return print_answer(answer.get(), out);
}

int run_cli(int argc, char** argv) {
  if (argc < 2) return run_window(argc, argv, {});
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (first == "--version") {
    std::cout << kPackageName << ' ' << kVersion << '\n';
    return 0;
  }
  // Accepted only on its own; with further arguments it ends at the usage text.
  if (first == "--automation" && argc == 2) return run_window(argc, argv, {.automation = true});
  if (first == "invoke" && (argc == 3 || argc == 4)) {
    // Without ARGS_JSON the command gets an empty object, which passes the check for an object.
    return invoke_command(argv[2], argc == 4 ? argv[3] : "{}", std::cout);
  }
  if (first == "serve") return run_serve_cli(argc, argv);
  std::cerr << kUsage;
  return 2;
}

}  // namespace qnl
