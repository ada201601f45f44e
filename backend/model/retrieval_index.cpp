/*
 * Keeps past situations as an inverted index, from each term to the documents holding it, and
 * ranks them against a query with BM25. Documents enter through add one at a time, or all at once
 * through from_arrays, which checks stored arrays before building the same structure from them.
 * The doc_term functions turn the postings back into per-document arrays in the layout from_arrays
 * accepts. RetrievalSearch reads the index's private tables directly and returns document numbers,
 * which reply turns into word ids.
 */
#include "model/retrieval_index.h"

#include <algorithm>
#include <cmath>

namespace qnl::model {

// A term's id is its position in terms_, and postings_ grows in the same step, so one id indexes
// both.
uint32_t RetrievalIndex::term_id_or_add(const std::string& term) {
  const auto found = term_ids_.find(std::string_view(term));
  if (found != term_ids_.end()) return found->second;
  const auto id = static_cast<uint32_t>(terms_.size());
  terms_.push_back(term);
  term_ids_.emplace(term, id);
  postings_.emplace_back();
  return id;
}

void RetrievalIndex::add(std::span<const std::string> terms, std::span<const uint32_t> reply) {
  // Returning before anything is stored drops the reply too, so every document has a length of at
  // least one and the average length in search is never zero.
  if (terms.empty()) return;
  const auto doc = static_cast<uint32_t>(doc_lengths_.size());
  std::vector<uint32_t> ids;
  ids.reserve(terms.size());
  for (const std::string& term : terms) ids.push_back(term_id_or_add(term));
  // Sorting puts repeats side by side, so each run becomes one posting with its count: ids 0, 1, 0
  // become 0, 0, 1 and give term 0 a frequency of 2 and term 1 a frequency of 1.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    postings_[ids[i]].push_back({doc, static_cast<uint32_t>(j - i)});
    i = j;
  }
  // Repeated terms count towards the length, which therefore equals the sum of the document's
  // posting frequencies, as from_arrays computes it.
  doc_lengths_.push_back(static_cast<uint32_t>(terms.size()));
  total_length_ += terms.size();
  reply_words_.insert(reply_words_.end(), reply.begin(), reply.end());
  reply_offsets_.push_back(static_cast<uint32_t>(reply_words_.size()));
}

// There is no bounds check: doc must be below size(). The span points into reply_words_, so a
// later add may invalidate it.
std::span<const uint32_t> RetrievalIndex::reply(uint32_t doc) const {
  return std::span<const uint32_t>(reply_words_)
      .subspan(reply_offsets_[doc], reply_offsets_[doc + 1] - reply_offsets_[doc]);
}

size_t RetrievalIndex::document_frequency(std::string_view term) const {
  const auto found = term_ids_.find(term);
  return found == term_ids_.end() ? 0 : postings_[found->second].size();
}

std::vector<uint32_t> RetrievalIndex::documents_with(std::string_view term, size_t max) const {
  std::vector<uint32_t> docs;
  const auto found = term_ids_.find(term);
  if (found == term_ids_.end()) return docs;
  const auto& list = postings_[found->second];
  // Postings are in document order, so the newest are at the tail: with 5 postings and a max of 2,
  // reading starts at index 3.
  for (size_t i = list.size() > max ? list.size() - max : 0; i < list.size(); ++i)
    docs.push_back(list[i].doc);
  return docs;
}

std::vector<uint32_t> RetrievalIndex::doc_term_offsets() const {
  // Rebuilt from the postings: each document's distinct terms in term-id order.
  std::vector<uint32_t> counts(size() + 1, 0);
  for (const auto& list : postings_) {
    for (const Posting& p : list) ++counts[p.doc + 1];
  }
  // Counts were stored one slot late, so the running sum yields start offsets: documents with 2
  // and 3 distinct terms give 0, 2, 3 and then 0, 2, 5.
  for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  return counts;
}

std::vector<uint32_t> RetrievalIndex::doc_terms() const {
  std::vector<uint32_t> offsets = doc_term_offsets();
  std::vector<uint32_t> result(offsets.back());
  for (uint32_t term = 0; term < postings_.size(); ++term) {
    // Each offset serves as its document's write cursor. Visiting terms in ascending id leaves
    // every document's terms sorted, which from_arrays requires.
    for (const Posting& p : postings_[term]) result[offsets[p.doc]++] = term;
  }
  return result;
}

std::vector<uint32_t> RetrievalIndex::doc_term_freqs() const {
  std::vector<uint32_t> offsets = doc_term_offsets();
  std::vector<uint32_t> result(offsets.back());
  for (const auto& list : postings_) {
    // Walks the postings in the same order as doc_terms, so entry i of both arrays describes the
    // same posting.
    for (const Posting& p : list) result[offsets[p.doc]++] = p.freq;
  }
  return result;
}

Result<RetrievalIndex> RetrievalIndex::from_arrays(std::vector<std::string> terms,
                                                   std::span<const uint32_t> doc_term_offsets,
                                                   std::span<const uint32_t> doc_terms,
                                                   std::span<const uint32_t> doc_term_freqs,
                                                   std::vector<uint32_t> reply_offsets,
                                                   std::vector<uint32_t> reply_words,
                                                   uint32_t vocabulary_size) {
  const auto fail = [](const std::string& what) {
    return Error::read_error("model file: " + what);
  };
  if (doc_term_offsets.empty() || reply_offsets.size() != doc_term_offsets.size()) {
    return fail("retrieval arrays of different lengths");
  }
  if (doc_terms.size() != doc_term_freqs.size() || doc_term_offsets.front() != 0 ||
      doc_term_offsets.back() != doc_terms.size() || reply_offsets.front() != 0 ||
      reply_offsets.back() != reply_words.size()) {
    return fail("retrieval offsets do not cover their arrays");
  }
  RetrievalIndex index;
  for (std::string& term : terms) {
    if (index.term_ids_.count(std::string_view(term)) != 0) return fail("repeated retrieval term");
    const auto id = static_cast<uint32_t>(index.terms_.size());
    index.term_ids_.emplace(term, id);
    index.terms_.push_back(std::move(term));
  }
  index.postings_.resize(index.terms_.size());
  const size_t docs = doc_term_offsets.size() - 1;
  for (size_t doc = 0; doc < docs; ++doc) {
    const uint32_t begin = doc_term_offsets[doc];
    const uint32_t end = doc_term_offsets[doc + 1];
    // The last offset matching the array size does not bound the earlier ones: offsets 0, 9, 4
    // over 4 entries would read past the end at the first document without the check on end.
    if (begin > end || end > doc_terms.size() || reply_offsets[doc] > reply_offsets[doc + 1]) {
      return fail("retrieval offsets out of order");
    }
    uint64_t length = 0;
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t term = doc_terms[i];
      if (term >= index.terms_.size()) return fail("retrieval term id out of range");
      // Strictly ascending ids also rule out duplicates, so a document appears once per posting
      // list and the list's size is its document frequency.
      if (i > begin && term <= doc_terms[i - 1]) return fail("retrieval terms not sorted");
      if (doc_term_freqs[i] == 0) return fail("retrieval term with no occurrence");
      index.postings_[term].push_back({static_cast<uint32_t>(doc), doc_term_freqs[i]});
      length += doc_term_freqs[i];
    }
    if (length == 0 || length > UINT32_MAX) return fail("retrieval document length out of range");
    index.doc_lengths_.push_back(static_cast<uint32_t>(length));
    index.total_length_ += length;
  }
  for (uint32_t word : reply_words) {
    if (word >= vocabulary_size || word == kBegin || word == kEnd)
      return fail("reply word id out of range");
  }
  index.reply_offsets_ = std::move(reply_offsets);
  index.reply_words_ = std::move(reply_words);
  return index;
}

std::vector<Neighbour> RetrievalSearch::search(std::span<const std::string> query, size_t k) {
  const RetrievalIndex& index = *index_;
  const size_t docs = index.size();
  if (docs == 0 || k == 0) return {};
  // Distinct known terms, rarest first.
  std::vector<uint32_t> ids;
  for (const std::string& term : query) {
    const auto found = index.term_ids_.find(std::string_view(term));
    if (found != index.term_ids_.end()) ids.push_back(found->second);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Being stable, this sort keeps equally rare terms in id order, so the cut to max_query_terms
  // below is deterministic.
  std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    return index.postings_[a].size() < index.postings_[b].size();
  });
  if (ids.size() > settings_.max_query_terms) ids.resize(settings_.max_query_terms);

  if (scores_.size() < docs) scores_.resize(docs, 0.0);
  const double n = static_cast<double>(docs);
  const double average = static_cast<double>(index.total_length_) / n;
  for (uint32_t term : ids) {
    const auto& postings = index.postings_[term];
    const double df = static_cast<double>(postings.size());
    // Adding 1 inside the logarithm keeps the weight positive even for a term in every document:
    // with n = 10, df = 10 gives about 0.05 and df = 1 about 1.99. df counts all postings,
    // including those the limit below skips.
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    const size_t first = postings.size() > settings_.max_postings_per_term
                             ? postings.size() - settings_.max_postings_per_term
                             : 0;
    for (size_t i = first; i < postings.size(); ++i) {
      const auto& p = postings[i];
      const double tf = p.freq;
      const double norm =
          settings_.k1 * (1.0 - settings_.b + settings_.b * index.doc_lengths_[p.doc] / average);
      // A zero score marks a document not yet reached by this query, so scores_ must be all zero
      // on entry.
      if (scores_[p.doc] == 0.0) touched_.push_back(p.doc);
      scores_[p.doc] += idf * tf * (settings_.k1 + 1.0) / (tf + norm);
    }
  }
  found_.clear();
  for (uint32_t doc : touched_) {
    if (scores_[doc] > 0.0) found_.push_back({doc, scores_[doc]});
    // Clearing just the touched entries restores that state without sweeping the whole table.
    scores_[doc] = 0.0;
  }
  touched_.clear();
  const auto better = [](const Neighbour& a, const Neighbour& b) {
    return a.score != b.score ? a.score > b.score : a.doc > b.doc;
  };
  const size_t keep = std::min(k, found_.size());
  std::partial_sort(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(keep),
                    found_.end(), better);
  return std::vector<Neighbour>(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(keep));
}

}  // namespace qnl::model
