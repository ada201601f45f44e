/*
 * Renders a model's record and figures as a TOML manifest and a Markdown report, and packs named
 * byte strings into a zip archive held in memory. The three public functions share no state and do
 * not call each other, so the caller carries the two texts over to zip_files. Absent record fields
 * fall back to empty strings or zeros, while zip failures come back as errors. The report also
 * runs the model, scoring and answering the held-out examples, so its cost grows with their
 * number.
 */
#include "storage/model_bundle.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>

namespace qnl::backend {
namespace {

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A JSON scalar as a TOML value.
std::string toml_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) return toml_string(value.get<std::string>());
  if (value.is_boolean() || value.is_number()) return value.dump();
  // Null, arrays and objects are kept as their JSON text inside a string, so null becomes "null"
  // in quotes.
  return toml_string(value.dump());
}

// Rounds to `digits` decimals, so 1.23456 with 4 digits gives 1.2346. NaN and infinities become
// "n/a", which keeps the report's tables readable when a loss has no value.
std::string fixed(double value, int digits) {
  if (!std::isfinite(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// A table cell: one line, no pipes.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Either character would end the table row early. Each one gets its own separator, so "a\nb"
    // becomes "a / b".
    if (c == '\n' || c == '\r') {
      out += " / ";
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

// Frees an archive without writing it. This covers the early returns of zip_files; after a
// successful zip_close the pointer has to be released first, or the archive would be freed twice.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

Error zip_failure(std::string_view what, zip_error_t* error) {
  return Error::internal("zip: " + std::string(what) + ": " + zip_error_strerror(error));
}

}  // namespace

std::string manifest_toml_of(std::string_view user, const UserModel& model,
                             std::string_view created_at) {
  const auto& record = model.record;
  std::ostringstream out;
  out << "# What this personal model was made from, and how.\n\n";
  // The file list is fixed text and is not derived from what zip_files receives, so a change to
  // the bundle's contents has to be made here as well.
  out << "[bundle]\n"
      << "format = \"qnl-personal-model-bundle\"\n"
      << "format_version = 1\n"
      << "user_id = " << toml_string(user) << "\n"
      << "created_at = " << toml_string(created_at) << "\n"
      << "files = [\"adapter.safetensors\", \"style_profile.json\", \"manifest.toml\", "
         "\"eval_report.md\", "
         "\"audit.log\"]\n\n";
  // The default is a JSON value rather than a string, so toml_value sees the stored type and a
  // number stays a number.
  out << "[run]\n"
      << "job_id = " << toml_value(record.value("job_id", nlohmann::ordered_json(""))) << "\n"
      << "curated_run = " << toml_value(record.value("curated_run", nlohmann::ordered_json("")))
      << "\n"
      << "trained_at = " << toml_value(record.value("trained_at", nlohmann::ordered_json("")))
      << "\n\n";
  out << "[data]\n"
      << "items_read = " << record.value("items_read", int64_t{0}) << "\n"
      << "examples = " << record.value("examples", int64_t{0}) << "\n"
      << "writings = " << record.value("writings", int64_t{0}) << "\n";
  // These keys belong to [data] and must be written before the first [[sources]] header, since a
  // TOML key belongs to the table opened last.
  if (record.contains("curation") && record["curation"].is_object()) {
    for (const auto& [key, value] : record["curation"].items())
      out << key << " = " << toml_value(value) << "\n";
  }
  if (record.contains("sources") && record["sources"].is_array()) {
    for (const auto& source : record["sources"]) {
      out << "\n[[sources]]\n"
          << "kind = " << toml_value(source.value("kind", nlohmann::ordered_json(""))) << "\n"
          << "items = " << source.value("items", int64_t{0}) << "\n";
    }
  }
  out << "\n" << model::manifest_toml(model::model_card(model.model));
  return out.str();
}

namespace {

// Lowercase ASCII words and numbers of a text, for overlap figures.
std::vector<std::string> report_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as word characters, so UTF-8 letters do not split a word. "Don't
    // stop!" gives "don't" and "stop".
    if (std::isalnum(u) != 0 || u >= 0x80 || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// F1 of two bags of words.
double word_f1(std::vector<std::string> a, std::vector<std::string> b) {
  // The arguments are copies because set_intersection needs sorted input. A repeated word counts
  // as often as both sides have it: "no no yes" against "no yes yes" shares two words, giving 2 *
  // 2 / (3 + 3) = 0.67. An empty side scores 0, which also avoids dividing by zero.
  if (a.empty() || b.empty()) return 0.0;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> shared;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  return 2.0 * static_cast<double>(shared.size()) / static_cast<double>(a.size() + b.size());
}

}  // namespace

std::string eval_report_of(const UserModel& model, const std::vector<EvalJudgment>& judgments) {
  const model::ModelCard card = model::model_card(model.model);
  std::ostringstream out;
  out << "# Eval report\n\n";
  out << "Model of run `" << model.record.value("job_id", std::string()) << "`, trained "
      << model.record.value("trained_at", std::string()) << ".\n\n";
  out << "## Losses\n\n"
      << "Cross-entropy in nats per token (lower is better).\n\n"
      << "| measure | value |\n| --- | --- |\n"
      << "| final training loss | " << fixed(card.final_train_loss, 4) << " |\n"
      << "| held-out validation loss | " << fixed(card.final_val_loss, 4) << " |\n";
  double held_out_sum = 0.0;
  size_t held_out_count = 0;
  if (model.record.contains("held_out") && model.record["held_out"].is_array()) {
    for (const auto& example : model.record["held_out"]) {
      const double loss =
          model::reply_log_loss(model.model, example.value("situation", std::string()),
                                example.value("reply", std::string()));
      // One NaN or infinite loss would spoil the mean. The count in the table covers only the
      // examples that were averaged.
      if (!std::isfinite(loss)) continue;
      held_out_sum += loss;
      ++held_out_count;
    }
  }
  if (held_out_count > 0) {
    // Continues the losses table above, so nothing, not even a blank line, may be written in
    // between.
    out << "| held-out replies to messages (" << held_out_count << ") | "
        << fixed(held_out_sum / static_cast<double>(held_out_count), 4) << " |\n";
  }
  // What the user gets: the model's reply to each held-out message (never trained on)
  // against the reply the user really wrote.
  double overlap_sum = 0.0;
  size_t answered = 0;
  if (model.record.contains("held_out") && model.record["held_out"].is_array()) {
    for (const auto& example : model.record["held_out"]) {
      const std::string situation = example.value("situation", std::string());
      if (situation.empty()) continue;
      model::GenerateOptions options;
      // Seeds follow the number of replies so far, not the clock, so another report on the same
      // examples asks for the same seeds as long as the same generations succeed.
      options.seed = answered;
      const auto reply = model::generate(model.model, situation, options);
      // A failed generation is left out of the mean instead of counting as an overlap of 0.
      if (!reply) continue;
      overlap_sum +=
          word_f1(report_words(reply->text), report_words(example.value("reply", std::string())));
      ++answered;
    }
  }
  out << "\n## Replies\n\n"
      << "Replies are chosen by `" << model::kReplyChoiceName
      << "`: the user's own replies to similar "
      << "messages and generated ones, ranked by relevance to the message, agreement with the "
         "user's "
      << "replies to similar messages, style and length (weights in `manifest.toml`).\n\n";
  if (answered > 0) {
    out << "| measure | value |\n| --- | --- |\n"
        << "| word overlap (F1) of the model's reply with the user's real reply, " << answered
        << " held-out messages | " << fixed(overlap_sum / static_cast<double>(answered), 4)
        << " |\n";
  }
  size_t accepted = 0, rejected = 0, edited = 0;
  for (const auto& judgment : judgments) {
    // A verdict other than these three still counts in the total and gets its row, but appears in
    // none of the three figures.
    if (judgment.verdict == "accept") ++accepted;
    if (judgment.verdict == "reject") ++rejected;
    if (judgment.verdict == "edit") ++edited;
  }
  out << "\n## Judgments\n\n";
  if (judgments.empty()) {
    out << "No judgments yet.\n";
    return out.str();
  }
  out << judgments.size() << " judgment" << (judgments.size() == 1 ? "" : "s") << ": " << accepted
      << " \"that's me\", " << rejected << " \"not quite\", " << edited
      << " asked to edit. Rejections and edits steer later replies away from what was judged.\n\n";
  out << "| when | situation | the model's response | verdict | reason |\n| --- | --- | --- | --- "
         "| --- |\n";
  for (const auto& judgment : judgments) {
    // Free text goes through cell() because a pipe or newline in it would break the row. A missing
    // reason leaves its cell empty.
    out << "| " << judgment.created_at << " | " << cell(judgment.prompt.situation) << " | "
        << cell(judgment.prompt.response) << " | " << judgment.verdict << " | "
        << cell(judgment.reason.value_or("")) << " |\n";
  }
  return out.str();
}

// Builds the archive in a growable memory buffer, then reads that buffer back as the result.
// Entries are only registered in the loop; zip_close does the compressing and writing.
Result<std::string> zip_files(const std::vector<BundleFile>& files) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    // The message is copied into the Error before zip_error_fini releases the text behind it.
    auto failure = zip_failure("buffer", &error);
    zip_error_fini(&error);
    return failure;
  }
  // The archive takes a reference on close; this one keeps the bytes readable afterwards.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    auto failure = zip_failure("open", &error);
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);
  for (const auto& [name, bytes] : files) {
    // The final 0 leaves ownership of the bytes with `files`, and libzip reads them only in
    // zip_close. `files` must therefore stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source) return zip_failure(name, zip_get_error(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // The archive takes over the source only when the add succeeds, so it is freed here. A name
    // used twice ends up here too, because ZIP_FL_OVERWRITE is not passed.
    if (index < 0) {
      zip_source_free(source);
      return zip_failure(name, zip_get_error(archive.get()));
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // A failed close leaves the archive allocated, and ZipDiscard then frees it on return.
  if (zip_close(archive.get()) != 0) return zip_failure("close", zip_get_error(archive.get()));
  (void)archive.release();  // closed: zip_close freed it

  // The finished archive now lies in the buffer, which is reopened for reading. A read of 0 bytes
  // marks its end and a negative one an error.
  if (zip_source_open(buffer.get()) != 0)
    return zip_failure("read back", zip_source_error(buffer.get()));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const zip_int64_t read = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (read < 0) {
      auto failure = zip_failure("read back", zip_source_error(buffer.get()));
      zip_source_close(buffer.get());
      return failure;
    }
    if (read == 0) break;
    bytes.append(chunk, static_cast<size_t>(read));
  }
  zip_source_close(buffer.get());
  return bytes;
}

}  // namespace qnl::backend
