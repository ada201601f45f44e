// The subcommands of qnl-lm. Each reads its input, writes its output and returns the exit
// status; failures are one line on stderr and status 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_args.h"
#include "engine/language_model.h"
#include "text/tokenizer.h"

namespace qnl::lm {

// A model folder opened for a command: the tokenizer, the weights when asked for (with the
// adapter of --adapter folded in) and the ids that end a turn.
struct ModelFolder {
  std::filesystem::path dir;
  Tokenizer tokenizer;
  std::optional<LanguageModel> model;
  std::vector<std::int32_t> stop_ids;
};

// Opens --model (and --adapter when `weights`); read_error naming what is missing.
Result<ModelFolder> open_model_folder(const CliArgs& args, bool weights);

// Prints "qnl-lm: <message>" on stderr and returns 1.
int fail(const std::string& message);

int run_fetch(const CliArgs& args);
int run_tokenize(const CliArgs& args);
int run_score(const CliArgs& args);
int run_logprobs(const CliArgs& args);
int run_generate(const CliArgs& args);
int run_train(const CliArgs& args);
int run_serve(const CliArgs& args);

}  // namespace qnl::lm
