// ingest_mail over a generated store of sent messages, beside Python's standard `email`
// package parsing the same files and a plain `cat` of them. Prints wall-clock and CPU seconds.
//
//   mail_ingest_bench [--files N] [--runs R] [--dir DIR] [--keep]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "common/source_item.h"
#include "ingest/mail/mail_source.h"
#include "ingest/mail/mail_store.h"
#include "item_sink.h"
#include "sent_mail_generator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Wall-clock and CPU seconds of one measured run. CPU time is the steadier figure on a
// machine that other work shares.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times a shell command with everything it starts; exits the bench when it fails.
Timing time_command(const std::string& command) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  Timing timing{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
  if (status != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return timing;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Medians of wall and CPU seconds over runs.
Timing median(const std::vector<Timing>& runs) {
  std::vector<double> wall, cpu;
  for (const Timing& t : runs) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  return {median(wall), median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t files = 20000;
  int runs = 3;
  bool keep = false;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc)
      files = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--keep")
      keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--runs R] [--dir DIR] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    dir = fs::temp_directory_path() / ("qnl-mail-bench-" + std::to_string(std::random_device{}()));
  }
  fs::create_directories(dir);

  auto start = Clock::now();
  const qnl::bench::GeneratedStore store =
      qnl::bench::generate_sent_mail_store(dir, files, 20240115);
  std::printf("store: %llu files, %.1f MB, generated in %.2f s\n",
              static_cast<unsigned long long>(store.files), store.bytes / 1e6,
              seconds_since(start));

  const std::string root = shell_quote(store.root.string());
  const std::string cat = "find " + root + " -name '*.emlx' -print0 | xargs -0 cat > /dev/null";
  const std::string python =
      "python3 " + shell_quote(QNL_MAIL_PY_SCRIPT) + " " + root + " > /dev/null";
  time_command(cat);  // warm the page cache for everyone

  qnl::bench::ItemSink sink;
  setenv("HOME", dir.c_str(), 1);
  setenv("QNL_API_URL", sink.url().c_str(), 1);
  const auto run_ingest = [&](std::string& report) {
    qnl::Runtime runtime;
    qnl::CommandBridge bridge(runtime, [](std::function<void()> f) { f(); });
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    // Process CPU time includes the sink's thread: the figure errs against ingest_mail.
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto begin = Clock::now();
    bridge.handle("ingest_mail", qnl::OrderedJson::parse(R"({"userId":"bench"})"),
                  [&](bool ok, qnl::OrderedJson value) {
                    answered.set_value((ok ? "" : "error: ") + value.dump());
                  });
    report = answer.get();
    return Timing{seconds_since(begin), cpu_seconds(RUSAGE_SELF) - cpu_before};
  };

  // Rounds interleave the three so that a burst of outside load hits them alike.
  std::vector<Timing> ingest_runs, cat_runs, python_runs;
  std::string report;
  for (int run = 0; run < runs; ++run) {
    ingest_runs.push_back(run_ingest(report));
    cat_runs.push_back(time_command(cat));
    python_runs.push_back(time_command(python));
  }

  // Where the time goes, phase by phase, without the upload.
  std::vector<double> walk_times, read_times, json_times;
  for (int run = 0; run < runs; ++run) {
    start = Clock::now();
    const auto paths = qnl::collect_sent_mail_files(store.root.string(), std::nullopt);
    walk_times.push_back(seconds_since(start));
    start = Clock::now();
    auto items = qnl::read_mail_items(std::nullopt);
    read_times.push_back(seconds_since(start));
    start = Clock::now();
    const std::string body = qnl::item_batch_json("email_mbox", "email", items.value());
    json_times.push_back(seconds_since(start));
  }

  const Timing ingest = median(ingest_runs);
  const Timing plain = median(cat_runs);
  const Timing py = median(python_runs);
  std::printf("ingest_mail answer: %s (%.1f MB posted per run)\n", report.c_str(),
              static_cast<double>(sink.received()) / runs / 1e6);
  std::printf("medians of %d interleaved rounds          wall s    cpu s\n", runs);
  std::printf("ingest_mail (walk, parse, post to a sink) %8.3f %8.3f\n", ingest.wall, ingest.cpu);
  std::printf("python3 email package (walk, parse, JSON) %8.3f %8.3f\n", py.wall, py.cpu);
  std::printf("cat of all files (find | xargs cat)       %8.3f %8.3f\n", plain.wall, plain.cpu);
  std::printf(
      "ingest_mail phases (wall): walk %.3f s, walk + read + parse %.3f s, batch JSON %.3f s\n",
      median(walk_times), median(read_times), median(json_times));
  std::printf(
      "python / ingest_mail: %.1fx wall, %.1fx cpu   ingest_mail / cat: %.2fx wall, %.2fx cpu\n",
      py.wall / ingest.wall, py.cpu / ingest.cpu, ingest.wall / plain.wall, ingest.cpu / plain.cpu);

  if (!keep) fs::remove_all(dir);
  return 0;
}
