// qnl-lm: the personal language model's own program (tokenize, score, generate, train, serve).
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "cli_args.h"
#include "cli_commands.h"

namespace {

using qnl::lm::CliArgs;
using qnl::lm::CliSpec;

// Printed as it stands. What a command accepts is decided by the table in find_command, so a new
// option needs a change in both places.
constexpr std::string_view kUsage = R"(usage: qnl-lm COMMAND [OPTIONS]

Commands:
  fetch ID [--revision R]     download a base model from the model hub if needed; prints its folder
  tokenize --model DIR        stdin lines -> one JSON array of token ids per line
  score --model DIR [--adapter DIR]
                              stdin lines -> total log-probability (nats) of each line's tokens
                              after the first
  logprobs --model DIR [--adapter DIR]
                              stdin lines -> JSON array: log-softmax at the last position
  generate --model DIR [--adapter DIR] [--max-new N] [--temperature T] [--top-p P]
           [--repetition-penalty R] [--seed S] [--raw] [--ids]
                              stdin -> reply streamed as it is decoded (one user turn in the
                              chat layout; --raw: stdin as-is; --ids: a JSON array of ids)
  train --model DIR --pairs FILE.jsonl --out ADAPTER_DIR [--rank 8] [--alpha 16]
        [--dropout 0.05] [--lr 2e-4] [--batch 8] [--seq-len 128] [--steps N | --epochs 1]
        [--time-budget 600 (0: none)] [--eval-every K] [--seed S]
                              trains a LoRA adapter on {"prompt", "reply"} lines; one JSON
                              progress line per step; SIGTERM/SIGINT stop at a step boundary
  serve --model DIR [--adapter DIR]
                              JSON request lines on stdin, JSON token lines on stdout

All commands: --threads N (default $QNL_LM_THREADS or 2), --help.
Errors are one line on stderr and exit status 1. See qnl-lm(1).
)";

using Handler = int (*)(const CliArgs&);

// Ties a command's name to its handler, the options parse_cli may accept for it, and whether the
// compute threads are set before it runs.
struct Command {
  std::string_view name;
  Handler run;
  CliSpec spec;
  bool uses_threads;
};

// The table is static, so the returned pointer stays valid after the call. Each spec gives the
// options that take a value, then the bare flags, then a count, which is 1 only for fetch with its
// ID.
const Command* find_command(std::string_view name) {
  static const Command commands[] = {
      {"fetch", qnl::lm::run_fetch, {{"revision"}, {}, 1}, false},
      {"tokenize", qnl::lm::run_tokenize, {{"model"}, {}, 0}, false},
      {"score", qnl::lm::run_score, {{"model", "adapter"}, {}, 0}, true},
      {"logprobs", qnl::lm::run_logprobs, {{"model", "adapter"}, {}, 0}, true},
      {"generate",
       qnl::lm::run_generate,
       {{"model", "adapter", "max-new", "temperature", "top-p", "repetition-penalty", "seed"},
        {"raw", "ids"},
        0},
       true},
      {"train",
       qnl::lm::run_train,
       {{"model", "adapter", "pairs", "out", "rank", "alpha", "dropout", "lr", "batch", "seq-len",
         "steps", "epochs", "time-budget", "eval-every", "seed"},
        {},
        0},
       true},
      {"serve", qnl::lm::run_serve, {{"model", "adapter"}, {}, 0}, true},
  };
  for (const Command& command : commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

// Each step can end the program before the next: general help, command lookup, option parsing, the
// command's help, the thread count, and last the handler, whose result is the exit status.
int main(int argc, char** argv) {
  const std::span<char* const> words(argv, static_cast<std::size_t>(argc));
  // The count is tested first, so argv[1] is compared only when there is one.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    // Help that was asked for goes to stdout with status 0; a missing command puts the same text
    // on stderr with status 1.
    std::fwrite(kUsage.data(), 1, kUsage.size(), argc < 2 ? stderr : stdout);
    return argc < 2 ? 1 : 0;
  }
  const Command* command = find_command(argv[1]);
  if (command == nullptr) {
    return qnl::lm::fail(std::string("unknown command \"") + argv[1] + "\" (see qnl-lm --help)");
  }
  // The first two words are the program and the command, so parsing starts at the third.
  auto args = qnl::lm::parse_cli(argv[1], words.subspan(2), command->spec);
  if (!args) return qnl::lm::fail(args.error().message);
  // No spec in the table names help, so this relies on parse_cli to record it. It comes before the
  // thread count, so a bad count can't hide the help.
  if (args->flags.count("help") != 0) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  // Checked for every command, so a bad count also stops fetch and tokenize, which don't use it.
  auto threads = qnl::lm::thread_count(*args);
  if (!threads) return qnl::lm::fail(threads.error().message);
  if (command->uses_threads) qnl::lm::set_compute_threads(*threads);
  return command->run(*args);
}
