/*
 * Counts tokens, ranks their words and turns the best into a fixed list with lookups both ways.
 * The counter's finish hands two parallel lists to the Vocabulary constructor, where a word's
 * position decides its id. After that words_ and glued_ are indexed by id, and index_ leads from a
 * learned word's text back to it.
 */
#include "model/vocabulary.h"

#include <algorithm>
#include <cassert>

namespace qnl::model {
namespace {

std::vector<std::string> reserved_words() { return {"<unk>", "<s>", "</s>"}; }

}  // namespace

Vocabulary::Vocabulary() : words_(reserved_words()), glued_(kFirstWord, 0) {}

// Delegating first puts the reserved entries in place, so words[0] gets id 3.
Vocabulary::Vocabulary(std::vector<std::string> words, std::vector<uint8_t> glued) : Vocabulary() {
  assert(words.size() == glued.size());
  words_.reserve(kFirstWord + words.size());
  glued_.reserve(kFirstWord + glued.size());
  index_.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    // The id is the list's size before the push, and the index copies the text before it is moved
    // away.
    index_.emplace(words[i], static_cast<uint32_t>(words_.size()));
    words_.push_back(std::move(words[i]));
    glued_.push_back(glued[i] != 0);
  }
}

uint32_t Vocabulary::id(std::string_view word) const {
  // Reserved words are not in index_, so their text gives kUnknown, not their own id.
  const auto found = index_.find(word);
  return found == index_.end() ? kUnknown : found->second;
}

std::vector<uint32_t> Vocabulary::ids(const std::vector<Token>& tokens) const {
  std::vector<uint32_t> result;
  result.reserve(tokens.size());
  for (const Token& token : tokens) result.push_back(id(token.text));
  return result;
}

void VocabularyCounter::add(const Token& token) {
  auto found = counts_.find(std::string_view(token.text));
  if (found == counts_.end()) found = counts_.emplace(token.text, Counts{}).first;
  ++found->second.total;
  if (token.glued) ++found->second.glued;
}

double VocabularyCounter::once_share() const {
  uint64_t tokens = 0;
  uint64_t once = 0;
  for (const auto& [word, counts] : counts_) {
    tokens += counts.total;
    if (counts.total == 1) ++once;
  }
  // Words counted 1, 1 and 3 times give 2 / 5 = 0.4.
  return tokens == 0 ? 0.0 : static_cast<double>(once) / static_cast<double>(tokens);
}

Vocabulary VocabularyCounter::finish(size_t max_words) const {
  std::vector<const std::pair<const std::string, Counts>*> entries;
  entries.reserve(counts_.size());
  for (const auto& entry : counts_) entries.push_back(&entry);
  // Words are unique keys, so this order has no ties and the result does not depend on the hash
  // map's iteration order.
  const auto more_frequent = [](const auto* a, const auto* b) {
    if (a->second.total != b->second.total) return a->second.total > b->second.total;
    return a->first < b->first;
  };
  // Cutting to the top max_words first means only the kept words are fully sorted.
  if (entries.size() > max_words) {
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(max_words),
                     entries.end(), more_frequent);
    entries.resize(max_words);
  }
  std::sort(entries.begin(), entries.end(), more_frequent);
  std::vector<std::string> words;
  std::vector<uint8_t> glued;
  words.reserve(entries.size());
  glued.reserve(entries.size());
  for (const auto* entry : entries) {
    words.push_back(entry->first);
    // Strictly more than half: 2 glued of 4 gives 0, 3 of 4 gives 1.
    glued.push_back(entry->second.glued * 2 > entry->second.total ? 1 : 0);
  }
  return Vocabulary(std::move(words), std::move(glued));
}

}  // namespace qnl::model
