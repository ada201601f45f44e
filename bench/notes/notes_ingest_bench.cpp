// ingest_notes over a generated tree of note files (mixed sizes, nested up to six levels),
// posting to a local sink, beside `find ROOTS -type f -exec cat {} + > /dev/null` over the
// same tree. Prints wall-clock figures and their ratio.
//
//   notes_ingest_bench [--files N] [--runs R] [--dir DIR] [--keep]

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_bridge.h"
#include "common/source_item.h"
#include "ingest/notes/notes_source.h"
#include "ingest/notes/notes_walk.h"
#include "item_sink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// main generates a tree of notes, points HOME at it and QNL_API_URL at an in-process sink, and
// only then builds the runtime and the bridge. One untimed pass of find and of ingest_notes comes
// first. Each run then times find, the whole ingest, and reading, JSON building and the status
// walk on their own, so the parts can be set against the whole. The report uses medians, which a
// single slow run hardly moves.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Joins the pieces by appending; g++ 12 warns falsely on "literal" + std::string under -O2.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (out.append(std::string_view(pieces)), ...);
  return out;
}

// CPU seconds (user + system) used so far by this process or by its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With an even count this is the upper of the two middle values: index 2 of 4. It needs at least
// one value, which main ensures by raising --runs to 1 or more.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string shell_quote(const std::string& text) {
  std::string out(1, '\'');
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and a new quote is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The accented words and the emoji put two-byte and four-byte UTF-8 sequences into the files.
constexpr std::array<std::string_view, 24> kWords = {
    "the",   "meeting", "notes", "draft", "idea",   "garden", "recipe", "café",
    "plan",  "travel",  "book",  "list",  "résumé", "weekly", "review", "naïve",
    "write", "more",    "about", "this",  "soon",   "🙂",   "and",    "then"};

// Writes the tree: files spread over the three roots, at depths 0 to 6, sizes from a few
// hundred bytes to about a megabyte, mostly small as real notes are.
uint64_t generate_tree(const fs::path& home, size_t files) {
  // A fixed seed, so the same file count gives the same tree again and results can be compared.
  std::mt19937 rng(20240229);
  const auto below = [&](uint32_t n) {
    // The distribution includes both ends, hence n - 1: below(7) gives 0 to 6. n must be at least
    // 1.
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const std::array<const char*, 3> roots = {"Documents", "Desktop", "Notes"};
  const std::array<const char*, 5> extensions = {"md", "txt", "markdown", "rtf", "mdx"};
  uint64_t bytes = 0;
  for (size_t i = 0; i < files; ++i) {
    fs::path dir = home / roots[i % roots.size()];
    const uint32_t depth = below(7);
    // Three possible names per level make files share folders, as in level0-2/level1-0.
    for (uint32_t d = 0; d < depth; ++d)
      dir /= concat("level", std::to_string(d), "-", std::to_string(below(3)));
    fs::create_directories(dir);

    const uint32_t bucket = below(100);
    size_t size = 0;
    // Of 100 files about 60 aim at 200 to 4199 bytes, 30 at 4000 to 31999, 9 at 32000 to 255999
    // and one at 256000 to 955999.
    if (bucket < 60) {
      size = 200 + below(4000);
    } else if (bucket < 90) {
      size = 4000 + below(28000);
    } else if (bucket < 99) {
      size = 32000 + below(224000);
    } else {
      size = 256000 + below(700000);
    }
    const char* extension = extensions[below(static_cast<uint32_t>(extensions.size()))];
    // RTF files need their opening group here, \par for line breaks and the closing brace at the
    // end; the other kinds are plain text.
    std::string text = std::string_view(extension) == "rtf" ? "{\\rtf1\\ansi\\f0 " : "";
    while (text.size() < size) {
      text += kWords[below(static_cast<uint32_t>(kWords.size()))];
      text += below(12) == 0 ? (std::string_view(extension) == "rtf" ? "\\par\n" : "\n") : " ";
    }
    if (std::string_view(extension) == "rtf") text += "}";
    std::ofstream(dir / concat("note-", std::to_string(i), ".", extension), std::ios::binary)
        << text;
    // Adds the real length, since the last word and the RTF brace can carry the text past its
    // target size.
    bytes += text.size();
  }
  return bytes;
}

// One ingest_notes call through the command bridge, as a page would make it.
std::string ingest_notes_once(qnl::CommandBridge& bridge) {
  // The callback refers to this local promise, which is sound because get() blocks until the
  // callback has set the value. The success flag is dropped, so an error answer is returned like
  // any other.
  std::promise<std::string> answered;
  auto future = answered.get_future();
  bridge.handle("ingest_notes", qnl::OrderedJson{{"userId", "bench"}},
                [&](bool, qnl::OrderedJson value) { answered.set_value(value.dump()); });
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 5000;
  int runs = 5;
  fs::path dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::stoul(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, which also becomes one run.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--runs R] [--dir DIR] [--keep]\n", argv[0]);
      return 2;
    }
  }
  const bool made_dir = dir.empty();
  if (made_dir)
    dir = fs::temp_directory_path() /
          concat("qnl-notes-bench-", std::to_string(std::random_device{}()));
  const fs::path home = dir / "home";
  // Clears a tree left by an earlier run with the same --dir, whose files would otherwise be read
  // but not counted in the total.
  fs::remove_all(home);

  const auto generating = Clock::now();
  const uint64_t bytes = generate_tree(home, files);
  std::printf("tree: %zu files, %.1f MB under %s (%.2f s to write)\n", files,
              static_cast<double>(bytes) / 1e6, home.c_str(), seconds_since(generating));

  // Declared before the runtime and the bridge, so it is destroyed after them and still listens
  // while they shut down.
  qnl::bench::ItemSink sink;
  setenv("HOME", home.c_str(), 1);
  setenv("QNL_API_URL", sink.url().c_str(), 1);
  qnl::Runtime runtime;
  // Runs each function it is handed at once, on the thread that hands it over.
  qnl::CommandBridge bridge(runtime, [](std::function<void()> run) { run(); });

  std::string roots;
  for (const char* root : {"Documents", "Desktop", "Notes"})
    roots += concat(" ", shell_quote((home / root).string()));
  const std::string find_command = concat("find", roots, " -type f -exec cat {} + > /dev/null");

  // Warm the page cache so both sides read from memory.
  if (std::system(find_command.c_str()) != 0) {
    std::fprintf(stderr, "find failed\n");
    return 1;
  }
  std::printf("answer: %s\n", ingest_notes_once(bridge).c_str());

  std::vector<double> find_times, ingest_times, read_times, json_times, status_times;
  std::vector<double> find_cpu, ingest_cpu;
  for (int run = 0; run < runs; ++run) {
    // system() waits for its shell, so the difference in children's time covers the shell, find
    // and the cat processes.
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    if (std::system(find_command.c_str()) != 0) return 1;
    find_times.push_back(seconds_since(start));
    find_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);

    cpu = cpu_seconds(RUSAGE_SELF);
    start = Clock::now();
    ingest_notes_once(bridge);
    ingest_times.push_back(seconds_since(start));
    ingest_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);  // includes the in-process sink

    start = Clock::now();
    const auto items = qnl::read_note_items(std::nullopt);
    read_times.push_back(seconds_since(start));

    start = Clock::now();
    // Uses the items read just above, so this time holds no file reading.
    const std::string body = items.ok() ? qnl::item_batch_json("text", "notes", items.value()) : "";
    json_times.push_back(seconds_since(start));

    start = Clock::now();
    const auto status = qnl::notes_status();
    status_times.push_back(seconds_since(start));
    // Checked after all the timings, so that the test adds nothing to them.
    if (!items.ok() || !status.message_count) return 1;
  }

  const double find_s = median(find_times);
  const double ingest_s = median(ingest_times);
  std::printf("runs: %d (medians; wall clock, then CPU user+system)\n", runs);
  std::printf("find -exec cat          %8.1f ms  %8.1f ms cpu\n", find_s * 1e3,
              median(find_cpu) * 1e3);
  std::printf("ingest_notes (to sink)  %8.1f ms  %8.1f ms cpu\n", ingest_s * 1e3,
              median(ingest_cpu) * 1e3);
  std::printf("  read_note_items only  %8.1f ms\n", median(read_times) * 1e3);
  std::printf("  item_batch_json only  %8.1f ms\n", median(json_times) * 1e3);
  std::printf("  notes_status (walk)   %8.1f ms\n", median(status_times) * 1e3);
  std::printf("sink received %.1f MB in total\n", static_cast<double>(sink.received()) / 1e6);
  std::printf("ratio ingest_notes / find: %.2fx wall, %.2fx cpu (goal: at most 1.5x)\n",
              ingest_s / find_s, median(ingest_cpu) / median(find_cpu));

  // A temporary folder made here goes as a whole; in a folder given with --dir only "home" is
  // removed.
  if (!keep) fs::remove_all(made_dir ? dir : home);
  return 0;
}
