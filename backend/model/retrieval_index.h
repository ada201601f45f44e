// BM25 search over the messages the user replied to, returning the user's replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "model/vocabulary.h"

namespace qnl::model {

// One past situation found for a query, with its BM25 score (above zero).
struct Neighbour {
  uint32_t doc = 0;
  double score = 0.0;
};

// Search settings: BM25's k1 and b, and how many of the rarest query terms are used and
// how many postings (the most recent ones) are read per term, which bounds the cost of a
// query on a large history.
struct RetrievalSettings {
  double k1 = 1.2;
  double b = 0.75;
  size_t max_query_terms = 12;
  size_t max_postings_per_term = 2048;
};

// Past situations (as case-folded terms) with the reply the user gave to each (word ids).
// Documents are numbered in the order they were added.
class RetrievalIndex {
 public:
  // Adds one situation and its reply. A situation with no terms is not added.
  void add(std::span<const std::string> terms, std::span<const uint32_t> reply);

  // The reply to document `doc`.
  std::span<const uint32_t> reply(uint32_t doc) const;
  // How many situations hold `term` (case-folded); 0 for an unknown term.
  size_t document_frequency(std::string_view term) const;
  // The `max` most recent situations that hold `term`, newest last.
  std::vector<uint32_t> documents_with(std::string_view term, size_t max) const;
  size_t size() const { return doc_lengths_.size(); }

  // The arrays the model file stores (see the file format).
  const std::vector<std::string>& terms() const { return terms_; }
  std::vector<uint32_t> doc_term_offsets() const;
  std::vector<uint32_t> doc_terms() const;
  std::vector<uint32_t> doc_term_freqs() const;
  const std::vector<uint32_t>& reply_offsets() const { return reply_offsets_; }
  const std::vector<uint32_t>& reply_words() const { return reply_words_; }

  // An index from stored arrays, or a read_error.
  static Result<RetrievalIndex> from_arrays(std::vector<std::string> terms,
                                            std::span<const uint32_t> doc_term_offsets,
                                            std::span<const uint32_t> doc_terms,
                                            std::span<const uint32_t> doc_term_freqs,
                                            std::vector<uint32_t> reply_offsets,
                                            std::vector<uint32_t> reply_words,
                                            uint32_t vocabulary_size);

 private:
  friend class RetrievalSearch;
  struct Posting {
    uint32_t doc;
    uint32_t freq;
  };
  uint32_t term_id_or_add(const std::string& term);

  std::vector<std::string> terms_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> term_ids_;
  std::vector<std::vector<Posting>> postings_;  // by term, in document order
  std::vector<uint32_t> doc_lengths_;
  uint64_t total_length_ = 0;
  std::vector<uint32_t> reply_offsets_{0};
  std::vector<uint32_t> reply_words_;
};

// Runs queries against one index, keeping its score table between queries. Not
// thread-safe: use one per thread.
class RetrievalSearch {
 public:
  RetrievalSearch(const RetrievalIndex& index, RetrievalSettings settings)
      : index_(&index), settings_(settings) {}

  // The `k` best documents for the query terms, best first; equal scores put the later
  // document first. Empty when no term is known.
  std::vector<Neighbour> search(std::span<const std::string> query, size_t k);

 private:
  const RetrievalIndex* index_;
  RetrievalSettings settings_;
  std::vector<double> scores_;
  std::vector<uint32_t> touched_;
  std::vector<Neighbour> found_;  // kept between queries: large, and needed on every one
};

}  // namespace qnl::model
