// Splitting the user's writing into word tokens, and joining tokens back into text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::model {

// The token that stands for a line break inside a message.
inline constexpr std::string_view kLineBreak = "\n";

// One word, number, punctuation run or line break, as written.
struct Token {
  std::string text;
  bool glued = false;  // written with no space before it ("," after a word, ")" after "x")
};

// Word segmentation by Unicode rules. Not thread-safe: use one per thread.
class Tokenizer {
 public:
  // A tokenizer, or an internal error when the Unicode break rules cannot be loaded.
  static Result<Tokenizer> create();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The tokens of a message: words, punctuation runs and one line-break token per run of
  // line breaks inside the text. Invalid UTF-8 reads as U+FFFD; tokens over 48 UTF-16 units
  // (pasted blobs, not words) are left out.
  std::vector<Token> message_tokens(std::string_view text);

  // Long-form writing (notes, mail) cut into sentences: at line breaks and after a run of
  // . ! ? … followed by a space. No line-break tokens.
  std::vector<std::vector<Token>> sentences(std::string_view text);

  // The case-folded words and numbers of a text, for retrieval.
  std::vector<std::string> terms(std::string_view text);

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text that appends `token` to a reply: the token itself at the start, after a line
// break, for a line break and for glued tokens; otherwise a space and the token.
std::string join_piece(bool at_start, bool after_line_break, std::string_view token, bool glued);

}  // namespace qnl::model
