// The model's part of a bundle manifest, in TOML.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "model/personal_model.h"
#include "model/reply_ranker.h"

namespace qnl::model {
namespace {

// A TOML float: shortest round-trip digits, always with a point or exponent.
std::string toml_float(double value) {
  // Handled first because to_chars may write a NaN with a sign or a suffix, and the sign of a NaN
  // carries nothing here.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // The shortest form of a double fits well within 64 characters; to_chars also ignores the
  // locale, so the point is never a comma.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = ec == std::errc() ? std::string(buffer, end) : "nan";
  // TOML would read bare digits as an integer: 16.0 comes out as "16" and becomes "16.0", while
  // "1e+30" and "0.05" stay as they are. The "n" leaves the "nan" fallback alone.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A TOML integer, or a string for values beyond its signed 64-bit range.
std::string toml_integer(uint64_t value) {
  std::string text = std::to_string(value);
  // 9223372036854775807 is still written as a number; one more and it is quoted, which keeps all
  // digits of a large seed but makes the reader accept both types.
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    text.insert(text.begin(), '"');
    text.push_back('"');
  }
  return text;
}

}  // namespace

std::string manifest_toml(const ModelCard& card) {
  const Hyperparameters& h = card.hyperparameters;
  std::ostringstream out;
  // In TOML a key belongs to the last table header above it, so the order of these lines is part
  // of the format: a key moved below the next header changes tables.
  out << "[model]\n"
      << "engine = \"ngram\"\n"
      << "file = \"" << kModelFileName << "\"\n"
      << "format = \"safetensors\"\n"
      << "architecture = \"word n-gram, modified Kneser-Ney, BM25 retrieval of past replies, "
         "re-ranked own and generated replies\"\n"
      << "order = " << toml_integer(h.order) << "\n"
      << "vocabulary_size = " << toml_integer(card.vocabulary_size) << "\n"
      << "ngrams = [";
  // The separator goes before each entry but the first, so an empty list gives [].
  for (size_t i = 0; i < card.ngram_counts.size(); ++i)
    out << (i ? ", " : "") << toml_integer(card.ngram_counts[i]);
  out << "]\n"
      << "retrieval_documents = " << toml_integer(card.retrieval_documents) << "\n"
      << "\n[model.hyperparameters]\n"
      << "order = " << toml_integer(h.order) << "\n"
      << "max_steps = " << toml_integer(h.max_steps) << "\n"
      << "validation_fraction = " << toml_float(h.validation_fraction) << "\n"
      << "max_validation_units = " << toml_integer(h.max_validation_units) << "\n"
      << "max_vocabulary = " << toml_integer(h.max_vocabulary) << "\n"
      << "neighbours = " << toml_integer(h.neighbours) << "\n"
      << "local_order = " << toml_integer(h.local_order) << "\n"
      << "local_strength = " << toml_float(h.local_strength) << "\n"
      << "bm25_k1 = " << toml_float(h.bm25_k1) << "\n"
      << "bm25_b = " << toml_float(h.bm25_b) << "\n"
      << "seed = " << toml_integer(h.seed) << "\n"
      << "\n[model.training]\n"
      << "iters = " << toml_integer(card.iters) << "\n"
      << "train_units = " << toml_integer(card.train_units) << "\n"
      << "validation_units = " << toml_integer(card.validation_units) << "\n"
      << "train_tokens = " << toml_integer(card.train_tokens) << "\n"
      << "validation_tokens = " << toml_integer(card.validation_tokens) << "\n"
      << "loss_unit = \"nats per token\"\n"
      << "final_train_loss = " << toml_float(card.final_train_loss) << "\n"
      << "final_val_loss = " << toml_float(card.final_val_loss) << "\n"
      << "discounts = [";
  // One inner array of three for each order, lowest first, such as [[0.5, 1.0, 1.5], [0.5, 1.0,
  // 1.5]] for two orders.
  for (size_t i = 0; i < card.discounts.size(); ++i) {
    const auto& d = card.discounts[i];
    out << (i ? ", " : "") << "[" << toml_float(d[0]) << ", " << toml_float(d[1]) << ", "
        << toml_float(d[2]) << "]";
  }
  out << "]\n";
  // These are the default weights built into the program, not values from the card, so two
  // manifests written by the same build agree in this table whatever the model.
  const RankerWeights w;
  out << "\n[model.reply_choice]\n"
      << "name = \"" << kReplyChoiceName << "\"\n"
      << "relevance = " << toml_float(w.relevance) << "\n"
      << "association = " << toml_float(w.association) << "\n"
      << "agreement = " << toml_float(w.agreement) << "\n"
      << "style = " << toml_float(w.style) << "\n"
      << "length = " << toml_float(w.length) << "\n"
      << "opening_case = " << toml_float(w.opening_case) << "\n"
      << "accepted = " << toml_float(w.accepted) << "\n"
      << "feedback = " << toml_float(w.feedback) << "\n";
  return out.str();
}

}  // namespace qnl::model
