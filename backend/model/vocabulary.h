// The model's words: ids for the tokens it learned, and how each is joined to the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/text_tokens.h"
#include "model/word_ids.h"

namespace qnl::model {

// Hash for string keys that also accepts string_view lookups without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// An immutable word list. Ids below kFirstWord are the reserved ones.
class Vocabulary {
 public:
  Vocabulary();
  // A vocabulary of `words` (from kFirstWord on, without duplicates) and their glue flags.
  Vocabulary(std::vector<std::string> words, std::vector<uint8_t> glued);

  // The id of `word`, or kUnknown.
  uint32_t id(std::string_view word) const;
  // The text of `id`; reserved ids read "<unk>", "<s>", "</s>".
  const std::string& word(uint32_t id) const { return words_[id]; }
  // True when the word is usually written with no space before it.
  bool glued(uint32_t id) const { return glued_[id] != 0; }
  // Number of ids, reserved ones included.
  uint32_t size() const { return static_cast<uint32_t>(words_.size()); }
  // Ids of `tokens`, kUnknown for words not in the list.
  std::vector<uint32_t> ids(const std::vector<Token>& tokens) const;

  const std::vector<std::string>& words() const { return words_; }
  const std::vector<uint8_t>& glue_flags() const { return glued_; }

 private:
  std::vector<std::string> words_;
  std::vector<uint8_t> glued_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index_;
};

// Counts tokens, then keeps the most frequent ones as a Vocabulary.
class VocabularyCounter {
 public:
  void add(const Token& token);
  // The `max_words` most frequent words (ties broken by byte order), each glued when more
  // than half of its occurrences were.
  Vocabulary finish(size_t max_words) const;
  // The share of tokens whose word was counted once: the Good-Turing estimate of how often
  // the user writes a word not seen before. 0 when nothing was counted.
  double once_share() const;

 private:
  struct Counts {
    uint64_t total = 0;
    uint64_t glued = 0;
  };
  std::unordered_map<std::string, Counts, StringHash, std::equal_to<>> counts_;
};

}  // namespace qnl::model
