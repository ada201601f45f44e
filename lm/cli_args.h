// The command line of qnl-lm: a subcommand, its positional words and its --options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::lm {

struct CliArgs {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // --name VALUE, without the dashes
  std::set<std::string> flags;                // --name alone

  bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
  // The value of --name, or `fallback` when absent.
  std::string text(const std::string& name, const std::string& fallback = {}) const;
  // The value of --name as a number in [low, high]; read_error naming the option otherwise.
  Result<double> number(const std::string& name, double fallback, double low, double high) const;
  Result<long long> integer(const std::string& name, long long fallback, long long low,
                            long long high) const;
};

// What a subcommand accepts: options that take a value and options that stand alone.
struct CliSpec {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  int max_positional = 0;
};

// Parses argv after the subcommand; read_error naming an unknown or incomplete option.
Result<CliArgs> parse_cli(std::string command, std::span<char* const> words, const CliSpec& spec);

// --threads, else QNL_LM_THREADS, else 2.
Result<int> thread_count(const CliArgs& args);

}  // namespace qnl::lm
