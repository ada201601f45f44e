/*
 * Turns the words after a subcommand into a CliArgs and reads typed values back out of it.
 * parse_cli checks option names against the subcommand's CliSpec but stores values as raw text.
 * The numeric readers check that text when a command asks for it, so a malformed number is
 * reported there and not during parsing. Failures travel back in the Result; nothing here prints
 * or exits.
 */
#include "cli_args.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace qnl::lm {
namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error bad_value(const std::string& name, const std::string& value) {
  return Error::read_error("--" + name + ": \"" + value + "\" is not a valid value");
}

}  // namespace

std::string CliArgs::text(const std::string& name, const std::string& fallback) const {
  const auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

Result<double> CliArgs::number(const std::string& name, double fallback, double low,
                               double high) const {
  const auto it = values.find(name);
  if (it == values.end()) return fallback;
  double value = 0;
  const std::string& s = it->second;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed, so "8x" is refused. The range test is negated because NaN
  // fails both comparisons and would slip past value < low || value > high.
  if (ec != std::errc() || end != s.data() + s.size() || !(value >= low && value <= high)) {
    return bad_value(name, s);
  }
  return value;
}

Result<long long> CliArgs::integer(const std::string& name, long long fallback, long long low,
                                   long long high) const {
  const auto it = values.find(name);
  // The fallback skips the range check, so a caller can pass one outside it to mean "not given",
  // as run_train does with 0 for steps.
  if (it == values.end()) return fallback;
  long long value = 0;
  const std::string& s = it->second;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < low || value > high) {
    return bad_value(name, s);
  }
  return value;
}

Result<CliArgs> parse_cli(std::string command, std::span<char* const> words, const CliSpec& spec) {
  CliArgs args;
  args.command = std::move(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string word = words[i];
    // A bare "--" and single-dash words such as "-x" fail this test and count as positional.
    if (word.size() > 2 && word.starts_with("--")) {
      std::string name = word.substr(2);
      std::optional<std::string> inline_value;
      // Splits at the first '=' only: "--out=a=b" gives the name "out" and the value "a=b".
      if (const auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "help" || listed(spec.flags, name)) {
        if (inline_value) return Error::read_error("--" + name + " takes no value");
        args.flags.insert(name);
      } else if (name == "threads" || listed(spec.valued, name)) {
        if (inline_value) {
          args.values[name] = *inline_value;
        } else if (i + 1 < words.size()) {
          // The next word is taken even when it starts with dashes, and the increment keeps the
          // loop from reading it again. A repeated option keeps its last value.
          args.values[name] = words[++i];
        } else {
          return Error::read_error("--" + name + " needs a value");
        }
      } else {
        return Error::read_error("unknown option --" + name + " for " + args.command);
      }
    } else {
      if (static_cast<int>(args.positional.size()) >= spec.max_positional) {
        return Error::read_error("unexpected argument \"" + word + "\" for " + args.command);
      }
      args.positional.push_back(word);
    }
  }
  return args;
}

Result<int> thread_count(const CliArgs& args) {
  long long fallback = 2;
  // An empty variable counts as unset. A malformed one is an error even when --threads is given,
  // since it is read first.
  if (const char* env = std::getenv("QNL_LM_THREADS"); env != nullptr && *env != '\0') {
    const std::string_view s(env);
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 1 || value > 1024) {
      return Error::read_error("QNL_LM_THREADS: \"" + std::string(s) + "\" is not a thread count");
    }
    fallback = value;
  }
  auto threads = args.integer("threads", fallback, 1, 1024);
  if (!threads) return std::move(threads).error();
  return static_cast<int>(*threads);
}

}  // namespace qnl::lm
