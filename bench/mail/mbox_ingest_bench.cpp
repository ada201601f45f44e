// The Mail source over a generated Thunderbird profile of sent mbox files, beside Python's
// standard `mailbox` + `email` packages reading the same files and a plain `cat` of them.
// Prints wall-clock and CPU seconds and each process's peak memory.
//
//   mbox_ingest_bench [--messages N] [--attachment-mb M] [--runs R] [--dir DIR] [--keep]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "common/source_item.h"
#include "ingest/mail/client_mail_reader.h"
#include "ingest/mail/client_stores.h"
#include "ingest/mail/mail_source.h"
#include "item_sink.h"
#include "sent_mail_generator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One measured process: wall and CPU seconds, peak resident memory.
struct Run {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
};

// Runs `argv` with its output to /dev/null and measures it through wait4: wall and CPU
// seconds and peak memory. nullopt when it cannot be started or fails.
std::optional<Run> measure(char* const* argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return Run{seconds_since(start), seconds(usage.ru_utime) + seconds(usage.ru_stime),
             usage.ru_maxrss / 1024.0};
}

// Measures `argv` from a fresh small process (this program started again with --measure): a
// child forked from the bench itself would count the bench's memory in its peak. Exits the
// bench when the command fails.
Run run_process(const std::string& self, const std::vector<std::string>& argv) {
  std::string command = "'" + self + "' --measure";
  for (const std::string& arg : argv) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  Run run;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr || std::fscanf(out, "%lf %lf %lf", &run.wall, &run.cpu, &run.peak_mb) != 3 ||
      pclose(out) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  return run;
}

Run median(const std::vector<Run>& runs) {
  const auto mid = [&](auto field) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Run& r : runs) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {mid(&Run::wall), mid(&Run::cpu), mid(&Run::peak_mb)};
}

// The child modes: read the profile under HOME as the host does and print what came out.
int child_main(const std::string& mode) {
  if (mode == "--child-items") {
    const auto items = qnl::read_mail_items(std::nullopt);
    if (!items) return 1;
    const std::string body = qnl::item_batch_json("email_mbox", "email", *items);
    // A digest of the body tells whether two builds read the same items.
    std::printf("%zu %zu %zx\n", items->size(), body.size(), std::hash<std::string>{}(body));
    return 0;
  }
  if (mode == "--child-stream") {
    uint64_t count = 0;
    qnl::read_client_mail(qnl::find_client_sent_stores().stores, [&count](qnl::SourceItem&&) {
      ++count;
      return true;
    });
    std::printf("%llu\n", static_cast<unsigned long long>(count));
    return 0;
  }
  const qnl::SourceStatus status = qnl::mail_status();
  std::printf("%s\n", qnl::to_json(status).dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]).starts_with("--child-")) return child_main(argv[1]);
  if (argc > 2 && std::string(argv[1]) == "--measure") {
    const std::optional<Run> run = measure(argv + 2);
    if (!run) return 1;
    std::printf("%f %f %f\n", run->wall, run->cpu, run->peak_mb);
    return 0;
  }
  uint64_t messages = 20000;
  uint64_t attachment_mb = 8;
  int runs = 3;
  bool keep = false;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--messages" && i + 1 < argc)
      messages = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--attachment-mb" && i + 1 < argc)
      attachment_mb = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--attachment-mb M] [--runs R] [--dir DIR] "
                   "[--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    dir = fs::temp_directory_path() / ("qnl-mbox-bench-" + std::to_string(std::random_device{}()));
  }
  const fs::path home = dir / "home";
  fs::create_directories(home);

  auto start = Clock::now();
  const qnl::bench::GeneratedProfile profile =
      qnl::bench::generate_thunderbird_profile(home, messages, attachment_mb << 20, 20240116);
  std::printf(
      "profile: %llu messages in %zu mbox files, %.1f MB, largest message %.1f MB, "
      "generated in %.2f s\n",
      static_cast<unsigned long long>(profile.messages), profile.mailboxes.size(),
      profile.bytes / 1e6, profile.largest_message / 1e6, seconds_since(start));

  std::vector<std::string> cat = {"cat"};
  std::vector<std::string> python = {"python3", QNL_MBOX_PY_SCRIPT, "ann@example.com"};
  for (const fs::path& path : profile.mailboxes) {
    cat.push_back(path.string());
    python.push_back(path.string());
  }
  setenv("HOME", home.c_str(), 1);
  const std::string self = fs::canonical("/proc/self/exe").string();
  run_process(self, cat);  // warm the page cache for everyone

  qnl::bench::ItemSink sink;
  setenv("QNL_API_URL", sink.url().c_str(), 1);
  std::string report;
  const auto run_ingest = [&] {
    qnl::Runtime runtime;
    qnl::CommandBridge bridge(runtime, [](const std::function<void()>& f) { f(); });
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    const auto begin = Clock::now();
    bridge.handle("ingest_mail", qnl::OrderedJson::parse(R"({"userId":"bench"})"),
                  [&](bool ok, const qnl::OrderedJson& value) {
                    answered.set_value((ok ? "" : "error: ") + value.dump());
                  });
    report = answer.get();
    return seconds_since(begin);
  };

  // Rounds interleave the measurements so that a burst of outside load hits them alike.
  std::vector<Run> items_runs, stream_runs, status_runs, python_runs, cat_runs;
  std::vector<double> ingest_walls;
  for (int run = 0; run < runs; ++run) {
    items_runs.push_back(run_process(self, {self, "--child-items"}));
    stream_runs.push_back(run_process(self, {self, "--child-stream"}));
    status_runs.push_back(run_process(self, {self, "--child-status"}));
    python_runs.push_back(run_process(self, python));
    cat_runs.push_back(run_process(self, cat));
    ingest_walls.push_back(run_ingest());
  }
  std::sort(ingest_walls.begin(), ingest_walls.end());

  const Run items = median(items_runs);
  const Run stream = median(stream_runs);
  const Run status = median(status_runs);
  const Run py = median(python_runs);
  const Run plain = median(cat_runs);
  std::printf("ingest_mail answer: %s (%.1f MB posted per run)\n", report.c_str(),
              static_cast<double>(sink.received()) / runs / 1e6);
  std::printf("medians of %d interleaved rounds                 wall s    cpu s  peak MB\n", runs);
  std::printf("read_mail_items + batch JSON (all items held) %8.3f %8.3f %8.1f\n", items.wall,
              items.cpu, items.peak_mb);
  std::printf("every message read into an item, none held   %8.3f %8.3f %8.1f\n", stream.wall,
              stream.cpu, stream.peak_mb);
  std::printf("mail_status (counts up to 20,000 items)       %8.3f %8.3f %8.1f\n", status.wall,
              status.cpu, status.peak_mb);
  std::printf("python3 mailbox + email (parse, JSON)         %8.3f %8.3f %8.1f\n", py.wall, py.cpu,
              py.peak_mb);
  std::printf("cat of the mbox files                         %8.3f %8.3f %8.1f\n", plain.wall,
              plain.cpu, plain.peak_mb);
  std::printf("ingest_mail in process (read, post to a sink) %8.3f\n",
              ingest_walls[ingest_walls.size() / 2]);
  std::printf(
      "python / read_mail_items: %.1fx wall, %.1fx cpu; mailbox %.1f MB, largest message "
      "%.1f MB\n",
      py.wall / items.wall, py.cpu / items.cpu, profile.bytes / 1e6, profile.largest_message / 1e6);

  if (!keep) fs::remove_all(dir);
  return 0;
}
