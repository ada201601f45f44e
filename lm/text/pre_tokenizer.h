// The pre-tokenizer steps a tokenizer.json may declare (Split, Digits, ByteLevel), run on
// PCRE2 in UTF mode so that \p{L}, \p{N} and look-ahead behave as the file's authors meant.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace qnl::lm {

// A compiled pattern, shareable between threads (matching state lives in RegexScratch).
class Regex {
 public:
  // Compiles `pattern` (UTF, Unicode classes); `literal` takes it as plain text.
  static Result<Regex> compile(std::string_view pattern, bool literal);
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex();
  pcre2_real_code_8* code() const { return code_.get(); }
  bool jit() const { return jit_; }  // compiled to machine code; matched by the fast path

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };
  Regex(pcre2_real_code_8* code, bool jit) : code_(code), jit_(jit) {}
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
  bool jit_ = false;
};

// Per-call matching state: match data, a bounded JIT stack and match limits.
class RegexScratch {
 public:
  RegexScratch();
  ~RegexScratch();
  RegexScratch(const RegexScratch&) = delete;
  RegexScratch& operator=(const RegexScratch&) = delete;
  // Appends the [begin, end) spans of successive matches of `regex` in `text`; a match
  // error (limit reached) ends the search where it happened.
  void find_all(const Regex& regex, std::string_view text,
                std::vector<std::pair<std::size_t, std::size_t>>& spans);

 private:
  pcre2_real_match_data_8* data_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  pcre2_real_jit_stack_8* jit_stack_ = nullptr;
};

// How a split treats what its pattern matched (the names tokenizer.json uses).
enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// One step of the pre-tokenizer sequence.
struct PreTokenizerStep {
  enum class Kind { split, byte_level };
  Kind kind = Kind::split;
  std::shared_ptr<const Regex> regex;  // split: the pattern; byte_level: null or the GPT-2 one
  SplitBehavior behavior = SplitBehavior::isolated;
  bool invert = false;
  bool add_prefix_space = false;  // byte_level only
};

// Parses the file's "pre_tokenizer" value (a step or a Sequence of them). Fails with a
// one-line reason naming an unsupported type. The result ends with a ByteLevel step.
Result<std::vector<PreTokenizerStep>> parse_pre_tokenizer(const nlohmann::json& value);

// Splits `text` into the pieces the steps make, in order; `arena` keeps text the steps
// create (a prefix space). Pieces are never empty.
void pre_tokenize(const std::vector<PreTokenizerStep>& steps, std::string_view text,
                  RegexScratch& scratch, std::vector<std::string_view>& pieces,
                  std::vector<std::unique_ptr<std::string>>& arena);

}  // namespace qnl::lm
