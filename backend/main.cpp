// qnl-backend: the reference backend service of the desktop application.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "common/desktop_notification.h"
#include "http/backend_server.h"
#include "model/lm_engine.h"
#include "runs/owner_watch.h"

namespace {

using qnl::backend::ServiceOptions;

// Goes to standard output for --help, and to standard error when an argument is unknown or lacks
// its value. The defaults it names are not set by parse_arguments, so a default changed elsewhere
// has to be changed in this text too.
constexpr const char* kUsage =
    "usage: qnl-backend [--host ADDR] [--port N] [--data-dir DIR] [--allow-origin ORIGIN]...\n"
    "                   [--max-body-bytes N] [--allow-remote] [--allow-host NAME]...\n"
    "                   [--stage-delay-ms N] [--step-delay-ms N] [--owner-file PATH]\n"
    "                   [--lm PATH] [--base-model ID_OR_DIR] [--engine auto|lora|ngram]\n"
    "\n"
    "Stores the user's writing, runs curation and streams run events over HTTP.\n"
    "  --host ADDR          address to listen on (default 127.0.0.1; loopback only unless\n"
    "                       --allow-remote)\n"
    "  --port N             port (default 8000; 0 picks a free one)\n"
    "  --data-dir DIR       where the database and audit logs live (default ~/.qnl-dev/storage)\n"
    "  --allow-origin O     a page origin allowed to call the service (repeatable; the window's\n"
    "                       qnl://localhost and http://127.0.0.1:8080, http://localhost:8080\n"
    "                       are allowed by default)\n"
    "  --max-body-bytes N   largest request body (default 536870912)\n"
    "  --allow-remote       allow a non-loopback --host\n"
    "  --allow-host NAME    a Host header name accepted besides the loopback ones (repeatable)\n"
    "  --stage-delay-ms N   pause before each run stage (for demonstrations)\n"
    "  --step-delay-ms N    pause after each training step (to watch the loss curve)\n"
    "  --owner-file PATH    the record of the window that started the service: once that\n"
    "                       window is gone (or SIGUSR1 says it quits), the service keeps\n"
    "                       running while a run goes, tells the desktop when it ends, and\n"
    "                       stops when idle\n"
    "  --lm PATH            the language-model program (default: $QNL_LM, else qnl-lm beside\n"
    "                       this program, then /usr/libexec/quenloft/qnl-lm)\n"
    "  --base-model M       hub id or folder of the base model (default: $QNL_BASE_MODEL, else\n"
    "                       HuggingFaceTB/SmolLM2-135M-Instruct)\n"
    "  --engine E           auto (the language model when its base model can be had), lora\n"
    "                       or ngram\n"
    "Prints \"qnl-backend listening on http://ADDR:PORT\" once it accepts connections.\n";

// True only when the whole text is one number that fits T: "80" passes, while "80x", " 80", "+80"
// and "" fail. `out` may have been written even on false ("80x" leaves 80 in it), so callers use
// it only after true.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fills `options` from the arguments; false (after printing why) on a bad one.
bool parse_arguments(int argc, char** argv, ServiceOptions& options,
                     std::filesystem::path& owner_file) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Options without a value are handled before the check for a following word; otherwise
    // "--allow-remote" in last place would be refused for lacking a value.
    if (arg == "--allow-remote") {
      options.allow_remote = true;
      continue;
    }
    // Reached by the last word when it is no flag: "--port" is told it needs a value, "foo" that
    // it is unknown. An unknown word with another behind it gets to the final else instead.
    if (i + 1 >= argc) {
      std::cerr << "qnl-backend: " << arg
                << (arg.starts_with("--") ? " needs a value\n" : ": unknown argument\n") << kUsage;
      return false;
    }
    // Takes the next word whatever it looks like and moves `i` past it, so the loop goes on with
    // the word after the value.
    const std::string_view value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      // The range is looked at only after the parse succeeded. 0 is let through, and the port then
      // really bound is the one main prints.
      if (!parse_number(value, options.port) || options.port < 0 || options.port > 65535) {
        std::cerr << "qnl-backend: --port takes a number from 0 to 65535\n";
        return false;
      }
    } else if (arg == "--owner-file") {
      owner_file = std::string(value);
    } else if (arg == "--data-dir") {
      options.data_dir = std::string(value);
    } else if (arg == "--allow-origin") {
      // Each use adds an entry, here and for --allow-host, while repeating an option such as
      // --host replaces the value given before.
      options.access.allowed_origins.emplace_back(value);
    } else if (arg == "--allow-host") {
      options.access.extra_hosts.emplace_back(value);
    } else if (arg == "--max-body-bytes") {
      if (!parse_number(value, options.max_body_bytes) || options.max_body_bytes == 0) {
        std::cerr << "qnl-backend: --max-body-bytes takes a positive number\n";
        return false;
      }
    } else if (arg == "--stage-delay-ms" || arg == "--step-delay-ms") {
      long long ms = 0;
      // Both delays share this check, at most one hour (3600000 ms), and the option's name then
      // picks the field: "--step-delay-ms 250" sets step_delay to 250 ms and leaves stage_delay
      // alone.
      if (!parse_number(value, ms) || ms < 0 || ms > 3600000) {
        std::cerr << "qnl-backend: " << arg << " takes a number from 0 to 3600000\n";
        return false;
      }
      (arg == "--stage-delay-ms" ? options.stage_delay : options.step_delay) =
          std::chrono::milliseconds(ms);
    } else if (arg == "--lm") {
      options.lm_program = std::string(value);
    } else if (arg == "--base-model") {
      options.base_model = std::string(value);
    } else if (arg == "--engine") {
      if (value != "auto" && value != "lora" && value != "ngram") {
        std::cerr << "qnl-backend: --engine takes auto, lora or ngram\n";
        return false;
      }
      options.engine = std::string(value);
    } else {
      std::cerr << "qnl-backend: unknown argument " << arg << '\n' << kUsage;
      return false;
    }
  }
  return true;
}

// Watches the window named in `owner_file` for `server`, started.
std::unique_ptr<qnl::backend::OwnerWatch> watch_owner(const std::filesystem::path& owner_file,
                                                      qnl::backend::BackendServer& server) {
  // The hooks keep a reference to `server`, so the server must outlive the returned watch.
  qnl::backend::OwnerWatchHooks hooks{
      .running_runs = [&server] { return server.runs().running_job_ids(); },
      .ended_notice = [&server](const std::string& job) -> std::optional<std::string> {
        auto run = server.context().runs->find_by_id(job);
        // Two different misses end here without a notice: the lookup itself failed, or it found no
        // run with this id.
        if (!run || !*run) return std::nullopt;
        return qnl::backend::run_end_notice(**run);
      },
      .notify =
          [](const std::string& line) {
            // A notification that cannot be sent is only logged; the service goes on as before.
            if (auto sent = qnl::send_desktop_notification("quenloft", "quenloft", line); !sent)
              std::cerr << "qnl-backend: " << sent.error().message << '\n';
          },
      .stop_service =
          [&server] {
            std::cerr << "qnl-backend: the window that started it is gone and no run goes: "
                         "stopping\n";
            server.stop();
          },
  };
  auto watch = std::make_unique<qnl::backend::OwnerWatch>(
      qnl::backend::OwnerWatchOptions{.owner_file = owner_file}, std::move(hooks));
  watch->start();
  return watch;
}

}  // namespace

// Settles the options, blocks the signals, creates and binds the server, starts the watch and the
// signal thread, then serves until stopped. Exit status 2 means bad arguments, 1 that the server
// could not be created or bound, 0 a stop or --help.
int main(int argc, char** argv) {
  ServiceOptions options;
  std::filesystem::path owner_file;
  // Passing an error code keeps read_symlink from throwing; when the link cannot be read,
  // find_lm_program gets an empty path.
  std::error_code unknown;
  // QNL_LM names the program where it is not installed beside this one (a build tree).
  if (const char* lm = std::getenv("QNL_LM"); lm != nullptr && *lm != '\0') {
    options.lm_program = lm;
  } else {
    // /proc/self/exe leads to the running program's own file, so the search beside it does not
    // depend on the working directory or on how the program was called.
    options.lm_program =
        qnl::model::find_lm_program(std::filesystem::read_symlink("/proc/self/exe", unknown));
  }
  // QNL_BASE_MODEL reaches a service that the window starts (which passes no --base-model):
  // a model folder at hand, say, instead of a download.
  if (const char* base = std::getenv("QNL_BASE_MODEL"); base != nullptr && *base != '\0') {
    options.base_model = base;
  }
  // Parsed after the environment was read, so --lm and --base-model win over QNL_LM and
  // QNL_BASE_MODEL. A variable set to nothing counts as unset.
  if (!parse_arguments(argc, argv, options, owner_file)) return 2;
  // Everything the service creates (database, its journal files, logs) is the user's alone.
  umask(077);

  // Every thread inherits the blocked signals; one thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  // Has to come before create(), bind() and the watch: a thread started earlier would have these
  // signals unblocked, and one delivered there would end the process by default instead of
  // reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a socket or pipe whose reader has gone then fails with EPIPE instead of ending the
  // service; ChildProcess::write relies on this to return false.
  signal(SIGPIPE, SIG_IGN);

  auto server = qnl::backend::BackendServer::create(options);
  if (!server) {
    std::cerr << "qnl-backend: " << server.error().message << '\n';
    return 1;
  }
  auto port = (*server)->bind();
  if (!port) {
    std::cerr << "qnl-backend: " << port.error().message << '\n';
    return 1;
  }
  qnl::backend::BackendServer* raw = server->get();
  // Declared after `server` and so destroyed before it, which the references held by the hooks
  // need.
  std::unique_ptr<qnl::backend::OwnerWatch> watch;
  if (!owner_file.empty()) watch = watch_owner(owner_file, *raw);
  // The one place where the blocked signals are taken. With a watch, SIGUSR1 calls release() and
  // the thread waits again; SIGINT, SIGTERM, or SIGUSR1 without a watch leave the loop and stop
  // the server. As main and the watch also call stop(), it has to bear being called more than
  // once.
  std::thread([raw, watcher = watch.get(), stop_signals] {
    int received = 0;
    // SIGUSR1: the window that started us quits; without one to watch it is a stop.
    while (sigwait(&stop_signals, &received) == 0 && received == SIGUSR1 && watcher != nullptr) {
      watcher->release();
    }
    raw->stop();
  }).detach();

  const std::string shown_host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // Shows the port that bind() returned, not the one asked for, as they differ with --port 0.
  // std::endl flushes, so a program reading this through a pipe gets the line at once.
  std::cout << "qnl-backend listening on http://" << shown_host << ':' << *port << " (data in "
            << (*server)->context().options.data_dir.string() << ")" << std::endl;
  (*server)->serve();
  (*server)->stop();
  return 0;
}
