// Synthetic writing for the model benchmark: made-up words with a Zipf frequency law,
// word-to-word habits, and topics shared by a message and its reply, so that counts,
// vocabulary growth and retrieval behave like a person's writing at any size.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "model/personal_model.h"
#include "model/rng.h"

namespace qnl::model::bench {

class SyntheticWriter {
 public:
  explicit SyntheticWriter(uint64_t seed, size_t vocabulary = 40000, size_t topics = 300)
      : rng_(seed), followers_(vocabulary), topic_words_(topics) {
    static const char* const kOnsets[] = {"b",  "d",  "f",  "g",  "h",  "k",  "l",  "m",
                                          "n",  "p",  "r",  "s",  "t",  "v",  "w",  "z",
                                          "br", "st", "tr", "sh", "ch", "pl", "gr", ""};
    static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ee", "oo", "ou", "y"};
    static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "l", "m", "ck", "nd", "st"};
    words_.reserve(vocabulary);
    for (size_t i = 0; i < vocabulary; ++i) {
      // Frequent words are short, as in any language.
      const size_t syllables = 1 + (i > 200) + (i > 5000) + rng_.below(2);
      std::string w;
      for (size_t s = 0; s < syllables; ++s) {
        w += kOnsets[rng_.below(std::size(kOnsets))];
        w += kVowels[rng_.below(std::size(kVowels))];
        w += kCodas[rng_.below(std::size(kCodas))];
      }
      if (i > 5000) w += static_cast<char>('0' + i % 7);
      words_.push_back(std::move(w));
    }
    double total = 0.0;
    cumulative_.reserve(vocabulary);
    for (size_t i = 0; i < vocabulary; ++i) {
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
    }
    for (auto& f : followers_) {
      for (int k = 0; k < 6; ++k) f.push_back(zipf());
    }
    for (auto& t : topic_words_) {
      for (int k = 0; k < 25; ++k) t.push_back(200 + rng_.below(vocabulary - 200));
    }
  }

  // A sentence of `length` words, optionally seasoned with words of `topic`.
  std::string sentence(size_t length, long topic = -1) {
    std::string out;
    size_t previous = zipf();
    for (size_t i = 0; i < length; ++i) {
      size_t w;
      const double r = rng_.uniform();
      if (topic >= 0 && r < 0.2) {
        const auto& t = topic_words_[static_cast<size_t>(topic)];
        w = t[rng_.below(t.size())];
      } else if (r < 0.6) {
        const auto& f = followers_[previous];
        w = f[rng_.below(f.size())];
      } else {
        w = zipf();
      }
      if (!out.empty()) out += rng_.uniform() < 0.06 ? ", " : " ";
      out += words_[w];
      previous = w;
    }
    const double end = rng_.uniform();
    out += end < 0.6 ? "." : end < 0.8 ? "?" : end < 0.9 ? "!" : "";
    return out;
  }

  // A message and the user's reply, on one topic.
  Example example() {
    const long topic = static_cast<long>(rng_.below(topic_words_.size()));
    return {sentence(4 + rng_.below(10), topic), sentence(2 + rng_.below(12), topic)};
  }

  // A note of a few sentences.
  std::string note() {
    std::string out;
    const size_t sentences = 2 + rng_.below(6);
    for (size_t i = 0; i < sentences; ++i) {
      if (i > 0) out += ' ';
      out += sentence(6 + rng_.below(14));
    }
    return out;
  }

  // Writing of about `words` words: two thirds replies, one third notes.
  TrainingData writing(size_t words) {
    TrainingData data;
    size_t written = 0;
    while (written < words) {
      if (rng_.below(3) < 2) {
        data.examples.push_back(example());
        written += count_words(data.examples.back().reply);
      } else {
        data.writings.push_back(note());
        written += count_words(data.writings.back());
      }
    }
    return data;
  }

  static size_t count_words(const std::string& text) {
    size_t n = 0;
    bool in_word = false;
    for (char c : text) {
      const bool space = c == ' ';
      if (!space && !in_word) ++n;
      in_word = !space;
    }
    return n;
  }

 private:
  size_t zipf() {
    const double target = rng_.uniform() * cumulative_.back();
    size_t lo = 0;
    size_t hi = cumulative_.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (cumulative_[mid] < target)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  Rng rng_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
  std::vector<std::vector<size_t>> followers_;
  std::vector<std::vector<size_t>> topic_words_;
};

}  // namespace qnl::model::bench
