// Training time and peak memory of the personal model for several amounts of writing, the
// time to the first generated word, and the model file's size and load time. Each size runs
// in a child process of its own so that its peak memory is its own. CPU time is printed
// beside wall time: on a shared machine the wall clock mostly measures the other load.
//
//   model_bench [--words 10000,100000,1000000] [--examples 100000] [--replies 20]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "synthetic_writing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qnl::model;

// main turns the options into sizes, and in_child forks a process for each one, which generates
// the writing and hands it to run. There every stage feeds the next: the data is trained on, the
// trained model is serialized, the bytes are parsed back, and replies are generated from the
// parsed copy. The report is printed only after all stages are done, so printing falls outside the
// timings. A child that fails ends the parent as well, and the sizes after it are not run.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory now, from /proc, in MiB.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel reports kB: "VmRSS: 204800 kB" gives 204800 / 1024 = 200 MiB, as stod skips the
    // blanks and stops at the unit. Without /proc the loop never runs and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// ru_maxrss is a high-water mark, counted in KiB on Linux. It never falls, so what the process did
// before the call, such as generating its data, is part of it.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User and system CPU seconds of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes a copy so that the caller's order survives the sort. The index is rounded down: for 20
// values, p = 0.9 gives 17.1 and so the 18th smallest, and p = 0.5 the lower of the two middle
// ones. The values must not be empty.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void run(const std::string& label, TrainingData data, size_t replies) {
  size_t words = 0;
  // Only replies count, not the messages they answer, just as SyntheticWriter::writing counts
  // towards its target.
  for (const Example& e : data.examples) words += bench::SyntheticWriter::count_words(e.reply);
  for (const std::string& w : data.writings) words += bench::SyntheticWriter::count_words(w);
  const double data_mib = resident_mib();

  TrainPlan plan;
  TrainObserver observer;
  // Keeps a copy of the plan for the report below, which needs its unit, step and vocabulary
  // figures.
  observer.on_start = [&](const TrainPlan& p) { plan = p; };
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  auto trained = train_model(data, {}, observer);
  const double train_seconds = seconds_since(start);
  // CPU time adds up over all threads, so it can exceed the wall time on several cores.
  const double train_cpu = cpu_seconds() - cpu_start;
  if (!trained) {
    std::printf("%s: training failed: %s\n", label.c_str(), trained.error().message.c_str());
    std::exit(1);
  }
  // Read before the model is serialized and parsed, so those buffers stay out of the training
  // peak.
  const double train_peak = peak_mib();

  const auto save_start = Clock::now();
  const std::string file = serialize_model(trained->model);
  const double save_seconds = seconds_since(save_start);
  const auto load_start = Clock::now();
  auto loaded = parse_model(file);
  const double load_seconds = seconds_since(load_start);
  if (!loaded) std::exit(1);

  std::vector<double> first_word[2];
  std::vector<double> whole[2];
  for (int mode = 0; mode < 2; ++mode) {
    GenerateOptions options;
    options.candidates = mode == 0 ? 1 : 4;
    for (size_t i = 0; i < replies; ++i) {
      // Seeds and situations depend only on i, so both modes answer the same messages.
      options.seed = i;
      // The prime stride spreads the picks over the whole set: with 100000 examples, i = 1 takes
      // 7919 and i = 13 takes 102947 % 100000 = 2947.
      const std::string& situation = data.examples[(i * 7919) % data.examples.size()].situation;
      const auto begin = Clock::now();
      // A negative value means no word has arrived yet, so only the first event sets the time.
      double first = -1.0;
      auto g = generate(*loaded, situation, options, [&](const WordEvent&) {
        if (first < 0) first = seconds_since(begin);
        return true;
      });
      if (g) {
        first_word[mode].push_back(first * 1000.0);
        whole[mode].push_back(seconds_since(begin) * 1000.0);
      }
    }
  }

  std::printf("%s\n", label.c_str());
  std::printf(
      "  writing            %zu words: %zu replies, %zu notes; %zu train units, %zu held out, "
      "vocabulary %u\n",
      words, data.examples.size(), data.writings.size(), plan.train_units, plan.validation_units,
      plan.vocabulary_size);
  std::printf(
      "  training           %.2f s wall, %.2f s CPU, over %zu steps; loss %.3f train, %.3f "
      "validation"
      " (nats per token)\n",
      train_seconds, train_cpu, plan.iters, trained->final_train_loss, trained->final_val_loss);
  const ModelCard card = model_card(trained->model);
  std::printf("  n-grams           ");
  for (size_t i = 0; i < card.ngram_counts.size(); ++i) {
    std::printf(" %zu-grams %llu%s", i + 1, static_cast<unsigned long long>(card.ngram_counts[i]),
                i + 1 < card.ngram_counts.size() ? "," : "\n");
  }
  std::printf("  peak memory        %.0f MiB (the generated writing alone: %.0f MiB)\n", train_peak,
              data_mib);
  std::printf("  model file         %.1f MiB; written in %.2f s, loaded in %.2f s\n",
              static_cast<double>(file.size()) / (1024.0 * 1024.0), save_seconds, load_seconds);
  for (int mode = 0; mode < 2; ++mode) {
    // percentile needs at least one value, and there is none with zero replies or when every
    // generation failed.
    if (first_word[mode].empty()) continue;
    std::printf("  first word, %s  median %.2f ms, p90 %.2f ms; whole reply median %.2f ms\n",
                mode == 0 ? "1 candidate " : "4 candidates", percentile(first_word[mode], 0.5),
                percentile(first_word[mode], 0.9), percentile(whole[mode], 0.5));
  }
  std::fflush(stdout);
}

// The final NUL is handled like a comma so that the last number is stored too. Empty items are
// dropped: "10,,20" gives 10 and 20.
std::vector<size_t> parse_list(const char* text) {
  std::vector<size_t> values;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) values.push_back(std::stoul(item));
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return values;
}

// Runs `job` in a child process and waits for it.
template <typename Job>
void in_child(Job job) {
  // Text still buffered here would be copied into the child and printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    job();
    // Leaves without flushing stdio or running exit handlers, so the job must flush its own
    // output, as run does.
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, for instance for lack of memory, counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {10000, 100000, 1000000};
  size_t examples = 100000;
  size_t replies = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--words") == 0) sizes = parse_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--examples") == 0) examples = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--replies") == 0) replies = std::stoul(argv[i + 1]);
  }
  std::printf("personal model benchmark, %ld cores online\n\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (size_t words : sizes) {
    in_child([&] {
      // The size doubles as the seed, so a given size yields the same writing on every run.
      bench::SyntheticWriter writer(words);
      run(std::to_string(words) + " words of writing", writer.writing(words), replies);
    });
  }
  if (examples > 0) {
    in_child([&] {
      bench::SyntheticWriter writer(examples);
      TrainingData data;
      data.examples.reserve(examples);
      for (size_t i = 0; i < examples; ++i) data.examples.push_back(writer.example());
      run(std::to_string(examples) + " reply examples", std::move(data), replies);
    });
  }
  return 0;
}
