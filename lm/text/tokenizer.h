// Byte-level BPE tokenizer read from a model's tokenizer.json (the hub's format).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::lm {

class Tokenizer {
 public:
  // Reads tokenizer.json: vocabulary, merges, added/special tokens, pre-tokenizer sequence.
  // Fails with a one-line reason for a file that is not a byte-level BPE tokenizer.
  static Result<Tokenizer> load(const std::filesystem::path& tokenizer_json);
  // Same, from the file's bytes (for tests and fuzzing).
  static Result<Tokenizer> parse(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Token ids of `text`; added tokens written in the text are split out first; no special
  // tokens are added around it. Safe to call from several threads at once.
  std::vector<int32_t> encode(std::string_view text) const;
  // The text of `ids` (bytes may end mid UTF-8 sequence; see TokenStreamDecoder).
  std::string decode(std::span<const int32_t> ids) const;
  // The id of a token written as in the vocabulary or the added tokens, if any.
  std::optional<int32_t> token_id(std::string_view token) const;
  // One more than the highest id of the vocabulary and the added tokens.
  std::size_t vocab_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Turns ids decoded one at a time into whole UTF-8 text pieces, holding back a partial
// character until its last byte arrives.
class TokenStreamDecoder {
 public:
  explicit TokenStreamDecoder(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
  // The text that `id` completes (may be empty); bytes that can never form a character
  // come out as U+FFFD.
  std::string push(int32_t id);
  // What is still held back, as U+FFFD, at the end of the stream; the decoder starts afresh.
  std::string finish();

 private:
  const Tokenizer& tokenizer_;
  std::string pending_;
};

}  // namespace qnl::lm
