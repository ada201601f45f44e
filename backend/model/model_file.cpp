// The model file: every array of the model as a tensor, the settings as header metadata.
#include <charconv>
#include <cstring>

#include "common/unicode_text.h"
#include "model/model_data.h"
#include "model/safetensors.h"

namespace qnl::model {
namespace {

// Both values are compared for exact equality on reading, so changing either makes existing model
// files unreadable.
constexpr std::string_view kFormat = "qnl-ngram-kn";
constexpr std::string_view kFormatVersion = "1";

Error file_error(const std::string& what) { return Error::read_error("model file: " + what); }

// Writes the shortest digits that from_chars turns back into the same double, so settings and
// losses survive a save and load unchanged.
std::string number_text(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "nan";
}

std::string number_text(uint64_t value) { return std::to_string(value); }

// Succeeds only when the key exists and its whole text is one number that fits T: "12x", an empty
// text, or a negative number for an unsigned field all fail. For doubles from_chars also accepts
// "nan" and "inf", so ranges have to be checked separately.
template <typename T>
bool parse_number(const std::map<std::string, std::string>& metadata, const std::string& key,
                  T& out) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return false;
  const std::string& text = found->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Strings as one byte tensor and their U32 start offsets (with the end as the last).
void add_strings(SafetensorsWriter& writer, const std::string& prefix,
                 const std::vector<std::string>& strings) {
  // The strings "hi", "a" and "" become the bytes "hia" with offsets 0, 2, 3, 3: string i runs
  // from offset i to offset i + 1, and no separator or terminator is stored.
  std::string bytes;
  std::vector<uint32_t> offsets{0};
  offsets.reserve(strings.size() + 1);
  for (const std::string& s : strings) {
    bytes += s;
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
  }
  // The size is taken before the call because arguments are evaluated in no fixed order, and the
  // move could empty `bytes` first.
  const uint64_t size = bytes.size();
  writer.add(prefix + "bytes", Dtype::U8, {size}, std::move(bytes));
  writer.add_vector(prefix + "offsets", Dtype::U32, std::span<const uint32_t>(offsets));
}

// The reverse of add_strings, for bytes that may be damaged: each offset is checked before it is
// used to cut a string. Empty strings pass here, so a caller that cannot accept them has to look
// for them itself.
Result<std::vector<std::string>> read_strings(const SafetensorsFile& file,
                                              const std::string& prefix) {
  const auto found = file.tensors.find(prefix + "bytes");
  if (found == file.tensors.end() || found->second.dtype != Dtype::U8) {
    return file_error("missing tensor " + prefix + "bytes");
  }
  const std::string_view bytes = found->second.bytes;
  auto offsets = tensor_values<uint32_t>(file, prefix + "offsets", Dtype::U32);
  if (!offsets) return offsets.error();
  // A list of n strings has n + 1 offsets, so even an empty list needs the single offset 0. The
  // first and last offsets together make sure that no byte is left outside the strings.
  if (offsets->empty() || offsets->front() != 0 || offsets->back() != bytes.size()) {
    return file_error(prefix + "offsets do not cover the bytes");
  }
  std::vector<std::string> strings;
  strings.reserve(offsets->size() - 1);
  for (size_t i = 0; i + 1 < offsets->size(); ++i) {
    const uint32_t begin = (*offsets)[i];
    const uint32_t end = (*offsets)[i + 1];
    // The end is compared with the size as well, since the checks above cover only the outer
    // offsets: with 3 bytes and offsets 0, 9, 3, the first pair is in order but runs past the
    // data.
    if (begin > end || end > bytes.size()) return file_error(prefix + "offsets out of order");
    std::string s(bytes.substr(begin, end - begin));
    // Each string is checked alone, so an offset that splits a multi-byte character is refused
    // even if the joined bytes are valid.
    if (!is_valid_utf8(s)) return file_error(prefix + "bytes hold invalid UTF-8");
    strings.push_back(std::move(s));
  }
  return strings;
}

// The keys must match those in get_hyperparameters exactly, because a key that is missing on
// reading rejects the whole file. The conversion to uint64_t selects the integer overload of
// number_text; where size_t is a distinct type from uint64_t, a plain call would be ambiguous
// between the integer and double versions.
void put_hyperparameters(SafetensorsWriter& w, const Hyperparameters& h) {
  w.set_metadata("hyperparameters.order", number_text(uint64_t{h.order}));
  w.set_metadata("hyperparameters.max_steps", number_text(uint64_t{h.max_steps}));
  w.set_metadata("hyperparameters.validation_fraction", number_text(h.validation_fraction));
  w.set_metadata("hyperparameters.max_validation_units",
                 number_text(uint64_t{h.max_validation_units}));
  w.set_metadata("hyperparameters.max_vocabulary", number_text(uint64_t{h.max_vocabulary}));
  w.set_metadata("hyperparameters.neighbours", number_text(uint64_t{h.neighbours}));
  w.set_metadata("hyperparameters.local_order", number_text(uint64_t{h.local_order}));
  w.set_metadata("hyperparameters.local_strength", number_text(h.local_strength));
  w.set_metadata("hyperparameters.bm25_k1", number_text(h.bm25_k1));
  w.set_metadata("hyperparameters.bm25_b", number_text(h.bm25_b));
  w.set_metadata("hyperparameters.seed", number_text(h.seed));
}

// Stops at the first missing or malformed value and leaves `h` partly filled, so the result is
// usable only when this returns true. It checks form, not range; read_model calls
// check_hyperparameters for that.
bool get_hyperparameters(const std::map<std::string, std::string>& m, Hyperparameters& h) {
  return parse_number(m, "hyperparameters.order", h.order) &&
         parse_number(m, "hyperparameters.max_steps", h.max_steps) &&
         parse_number(m, "hyperparameters.validation_fraction", h.validation_fraction) &&
         parse_number(m, "hyperparameters.max_validation_units", h.max_validation_units) &&
         parse_number(m, "hyperparameters.max_vocabulary", h.max_vocabulary) &&
         parse_number(m, "hyperparameters.neighbours", h.neighbours) &&
         parse_number(m, "hyperparameters.local_order", h.local_order) &&
         parse_number(m, "hyperparameters.local_strength", h.local_strength) &&
         parse_number(m, "hyperparameters.bm25_k1", h.bm25_k1) &&
         parse_number(m, "hyperparameters.bm25_b", h.bm25_b) &&
         parse_number(m, "hyperparameters.seed", h.seed);
}

// Counts are already uint64_t here and need no conversion. These keys are paired with those of
// get_figures in the same way as the settings above.
void put_figures(SafetensorsWriter& w, const TrainingFigures& f) {
  w.set_metadata("training.iters", number_text(f.iters));
  w.set_metadata("training.train_units", number_text(f.train_units));
  w.set_metadata("training.validation_units", number_text(f.validation_units));
  w.set_metadata("training.train_tokens", number_text(f.train_tokens));
  w.set_metadata("training.validation_tokens", number_text(f.validation_tokens));
  w.set_metadata("training.final_train_loss", number_text(f.final_train_loss));
  w.set_metadata("training.final_val_loss", number_text(f.final_val_loss));
}

bool get_figures(const std::map<std::string, std::string>& m, TrainingFigures& f) {
  return parse_number(m, "training.iters", f.iters) &&
         parse_number(m, "training.train_units", f.train_units) &&
         parse_number(m, "training.validation_units", f.validation_units) &&
         parse_number(m, "training.train_tokens", f.train_tokens) &&
         parse_number(m, "training.validation_tokens", f.validation_tokens) &&
         parse_number(m, "training.final_train_loss", f.final_train_loss) &&
         parse_number(m, "training.final_val_loss", f.final_val_loss);
}

// Builds the model in order of dependence: format, settings, vocabulary, counts, n-gram store,
// retrieval index. Later steps rely on the order and vocabulary size checked earlier. The first
// failure returns an error and drops the partly built model, so a caller never receives one that
// is half filled.
Result<ModelData> read_model(const SafetensorsFile& file) {
  const auto& meta = file.metadata;
  const auto format = meta.find("format");
  const auto version = meta.find("format_version");
  // The format is tested before anything else, so another kind of safetensors file gets this
  // message and not one about a missing setting.
  if (format == meta.end() || format->second != kFormat)
    return file_error("not a personal model file");
  if (version == meta.end() || version->second != kFormatVersion)
    return file_error("unsupported format version");
  ModelData m;
  if (!get_hyperparameters(meta, m.hyperparameters))
    return file_error("missing or malformed hyper-parameters");
  // Must come before the order is used, since it sizes the discount table and is passed on to the
  // n-gram store.
  if (auto checked = check_hyperparameters(m.hyperparameters); !checked)
    return file_error(checked.error().message);
  if (!get_figures(meta, m.figures)) return file_error("missing or malformed training figures");

  auto words = read_strings(file, "vocab.");
  if (!words) return words.error();
  auto glued = tensor_values<uint8_t>(file, "vocab.glued", Dtype::U8);
  if (!glued) return glued.error();
  const size_t size = words->size();
  // The file has to hold at least one learned word beyond the reserved ids, with one glue flag per
  // word. The upper bound also makes the later casts of `size` to uint32_t lossless.
  if (size <= kFirstWord || glued->size() != size || size > UINT32_MAX / 2)
    return file_error("vocabulary size mismatch");
  for (size_t i = kFirstWord; i < size; ++i) {
    if ((*words)[i].empty()) return file_error("empty word in the vocabulary");
  }
  // The reserved entries at the front are left out, as Vocabulary is constructed from the learned
  // words alone. The strings are moved, so `words` must not be read for its contents afterwards;
  // its size was saved above.
  std::vector<std::string> learned(std::make_move_iterator(words->begin() + kFirstWord),
                                   std::make_move_iterator(words->end()));
  std::vector<uint8_t> learned_glue(glued->begin() + kFirstWord, glued->end());
  m.vocabulary = Vocabulary(std::move(learned), std::move(learned_glue));
  // Looking each word up by its text must lead back to its own id. If ids 5 and 9 held the same
  // text, the lookup could return only one of them, and the other would fail here.
  for (uint32_t id = kFirstWord; id < m.vocabulary.size(); ++id) {
    if (m.vocabulary.id(m.vocabulary.word(id)) != id)
      return file_error("repeated word in the vocabulary");
  }
  auto reply_counts = tensor_values<uint32_t>(file, "vocab.reply_counts", Dtype::U32);
  if (!reply_counts) return reply_counts.error();
  auto writing_counts = tensor_values<uint32_t>(file, "vocab.writing_counts", Dtype::U32);
  if (!writing_counts) return writing_counts.error();
  // compute_formality indexes both lists by word id without a bounds check, so they must match the
  // vocabulary's size exactly.
  if (reply_counts->size() != size || writing_counts->size() != size)
    return file_error("word count size mismatch");
  m.reply_counts = std::move(*reply_counts);
  m.writing_counts = std::move(*writing_counts);

  auto ngram_words = tensor_values<uint32_t>(file, "ngram.words", Dtype::U32);
  if (!ngram_words) return ngram_words.error();
  auto ngram_counts = tensor_values<uint32_t>(file, "ngram.counts", Dtype::U32);
  if (!ngram_counts) return ngram_counts.error();
  auto first_child = tensor_values<uint32_t>(file, "ngram.first_child", Dtype::U32);
  if (!first_child) return first_child.error();
  auto discount_values = tensor_values<double>(file, "ngram.discounts", Dtype::F64);
  if (!discount_values) return discount_values.error();
  const size_t order = m.hyperparameters.order;
  // Three discounts per order are stored in one flat row: order 4 needs 12 values, and value 7
  // lands in discounts[2][1], as 2 * 3 + 1 = 7.
  if (discount_values->size() != order * 3) return file_error("discounts do not match the order");
  std::vector<std::array<double, 3>> discounts(order);
  for (size_t k = 0; k < order; ++k) {
    for (size_t c = 0; c < 3; ++c) discounts[k][c] = (*discount_values)[k * 3 + c];
  }
  auto unknown_share = tensor_values<double>(file, "ngram.unknown_share", Dtype::F64);
  if (!unknown_share) return unknown_share.error();
  // Guards the front() call below, which needs a value to be present.
  if (unknown_share->size() != 1) return file_error("ngram.unknown_share is not one number");
  // The arrays are moved in to avoid copying what may be the largest tensors, so they are spent
  // after this call. A refusal by from_arrays is returned with its own message.
  auto lm = KnModel::from_arrays(order, static_cast<uint32_t>(size), std::move(*ngram_words),
                                 std::move(*ngram_counts), std::move(*first_child),
                                 Discounts(std::move(discounts)), unknown_share->front());
  if (!lm) return lm.error();
  m.lm = std::move(*lm);

  auto terms = read_strings(file, "retrieval.term_");
  if (!terms) return terms.error();
  auto doc_term_offsets = tensor_values<uint32_t>(file, "retrieval.doc_term_offsets", Dtype::U32);
  if (!doc_term_offsets) return doc_term_offsets.error();
  auto doc_terms = tensor_values<uint32_t>(file, "retrieval.doc_terms", Dtype::U32);
  if (!doc_terms) return doc_terms.error();
  auto doc_term_freqs = tensor_values<uint32_t>(file, "retrieval.doc_term_freqs", Dtype::U32);
  if (!doc_term_freqs) return doc_term_freqs.error();
  auto reply_offsets = tensor_values<uint32_t>(file, "retrieval.reply_offsets", Dtype::U32);
  if (!reply_offsets) return reply_offsets.error();
  auto reply_words = tensor_values<uint32_t>(file, "retrieval.reply_words", Dtype::U32);
  if (!reply_words) return reply_words.error();
  // The word count is passed along because the stored replies consist of vocabulary ids.
  auto retrieval = RetrievalIndex::from_arrays(
      std::move(*terms), *doc_term_offsets, *doc_terms, *doc_term_freqs, std::move(*reply_offsets),
      std::move(*reply_words), static_cast<uint32_t>(size));
  if (!retrieval) return retrieval.error();
  m.retrieval = std::move(*retrieval);
  // Formality is not stored in the file; it is derived again here, which requires the vocabulary
  // and both count lists to be set.
  compute_formality(m);
  return m;
}

}  // namespace

// Returns an empty string for an untrained model, which has no data to dereference. Each tensor
// name, type and layout here has its counterpart in read_model, so the two must change together,
// along with kFormatVersion when older files would no longer read correctly.
std::string serialize_model(const Model& model) {
  if (!model.trained()) return {};
  const ModelData& m = model.data();
  SafetensorsWriter w;
  w.set_metadata("format", std::string(kFormat));
  w.set_metadata("format_version", std::string(kFormatVersion));
  put_hyperparameters(w, m.hyperparameters);
  put_figures(w, m.figures);

  // The whole word list is written, reserved entries included, so that words, glue flags and
  // counts share one index: the word id. read_model skips the reserved entries again.
  add_strings(w, "vocab.", m.vocabulary.words());
  w.add_vector("vocab.glued", Dtype::U8, std::span<const uint8_t>(m.vocabulary.glue_flags()));
  w.add_vector("vocab.reply_counts", Dtype::U32, std::span<const uint32_t>(m.reply_counts));
  w.add_vector("vocab.writing_counts", Dtype::U32, std::span<const uint32_t>(m.writing_counts));

  w.add_vector("ngram.words", Dtype::U32, std::span<const uint32_t>(m.lm.words()));
  w.add_vector("ngram.counts", Dtype::U32, std::span<const uint32_t>(m.lm.counts()));
  w.add_vector("ngram.first_child", Dtype::U32, std::span<const uint32_t>(m.lm.first_child()));
  // Flattens the triples order by order, the sequence in which read_model takes them apart.
  std::vector<double> discounts;
  for (const auto& d : m.lm.discounts().values())
    discounts.insert(discounts.end(), d.begin(), d.end());
  std::string discount_bytes(discounts.size() * sizeof(double), '\0');
  // An empty vector may return a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!discounts.empty())
    std::memcpy(discount_bytes.data(), discounts.data(), discount_bytes.size());
  w.add("ngram.discounts", Dtype::F64, {m.lm.order(), 3}, std::move(discount_bytes));
  // A named variable gives the one-element span an address to point at.
  const double unknown_share = m.lm.base().unknown;
  w.add_vector("ngram.unknown_share", Dtype::F64, std::span<const double>(&unknown_share, 1));

  // The prefix ends in an underscore, so the tensors are named retrieval.term_bytes and
  // retrieval.term_offsets; read_strings must be given the same prefix.
  add_strings(w, "retrieval.term_", m.retrieval.terms());
  const auto doc_term_offsets = m.retrieval.doc_term_offsets();
  const auto doc_terms = m.retrieval.doc_terms();
  const auto doc_term_freqs = m.retrieval.doc_term_freqs();
  w.add_vector("retrieval.doc_term_offsets", Dtype::U32,
               std::span<const uint32_t>(doc_term_offsets));
  w.add_vector("retrieval.doc_terms", Dtype::U32, std::span<const uint32_t>(doc_terms));
  w.add_vector("retrieval.doc_term_freqs", Dtype::U32, std::span<const uint32_t>(doc_term_freqs));
  w.add_vector("retrieval.reply_offsets", Dtype::U32,
               std::span<const uint32_t>(m.retrieval.reply_offsets()));
  w.add_vector("retrieval.reply_words", Dtype::U32,
               std::span<const uint32_t>(m.retrieval.reply_words()));
  return w.finish();
}

// Goes from bytes to tensors to a checked ModelData, passing on the first error. The data is then
// moved behind a shared pointer to const, so copies of the returned Model share one instance that
// cannot be changed through them.
Result<Model> parse_model(std::string_view bytes) {
  auto file = parse_safetensors(bytes);
  if (!file) return file.error();
  auto data = read_model(*file);
  if (!data) return data.error();
  return Model(std::make_shared<const ModelData>(std::move(*data)));
}

}  // namespace qnl::model
