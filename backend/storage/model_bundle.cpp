/*
 * Writes the texts that accompany a personal model (manifest, read-me and evaluation report) and
 * packs named byte strings into a zip archive held in memory. The engine named in the model's
 * record selects one of two forms throughout: a LoRA adapter for a base model, or an n-gram model
 * file. The text builders can be called in any order, since each reads the record afresh, fills in
 * defaults for absent keys and returns a string. The zip function knows nothing of models: it
 * takes finished names and bytes and returns the archive or an error.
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

// Quotes a text as a TOML basic string. Quotes, backslashes and control characters are escaped,
// because raw ones would end the string early or make the file invalid; bytes from 0x80 up pass
// through, so UTF-8 text stays readable.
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
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and count as a control character.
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
  // Arrays, objects and null have no scalar form here, so their JSON text is stored as a string:
  // [1,2] becomes "[1,2]".
  return toml_string(value.dump());
}

// Formats a figure for the report, with "n/a" for NaN or infinity: fixed(1.23456, 4) gives 1.2346.
// This is how a loss missing from the record ends up readable in the table.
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
    // A raw line break would end the Markdown row and a bare pipe would start a new column, so
    // "a|b", a newline and "c" come out as "a\|b / c".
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

// Drops an archive without writing it. It runs on the early returns of zip_files, where the
// archive has not been closed.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Gives up one reference to a source; libzip frees the source itself when the last reference goes.
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Copies the message into the returned error, so it must be called while the zip error is still
// alive, before zip_error_fini or the release of its owner.
Error zip_failure(std::string_view what, zip_error_t* error) {
  return Error::internal("zip: " + std::string(what) + ": " + zip_error_strerror(error));
}

}  // namespace

// The manifest's `files` entry is built from this list. The read-me describes the same files in
// hand-written text, so a file added here needs a line there too.
std::vector<std::string> bundle_file_names(const UserModel& model) {
  std::vector<std::string> names;
  if (model_engine(model.record) == "lora") {
    names = {"adapter/adapter_config.json", "adapter/adapter_model.safetensors"};
  } else {
    names = {std::string(model::kModelFileName)};
  }
  for (const char* name :
       {"style_profile.json", "manifest.toml", "README.txt", "eval_report.md", "audit.log"})
    names.emplace_back(name);
  return names;
}

namespace {

// A TOML float (always with a point or an exponent) or, for a missing value, nan.
std::string toml_number(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return "nan";
  // Whole numbers stay TOML integers: a rank of 16 is written as 16, not 16.0.
  if (value.is_number_integer()) return value.dump();
  std::string text = value.dump();
  // A dump such as 2e-05 already reads as a TOML float; only a text with neither point nor
  // exponent needs the suffix.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The language model's tables: base model, LoRA settings, training figures.
std::string lora_manifest(const nlohmann::ordered_json& record) {
  const auto base = record.value("base_model", nlohmann::ordered_json::object());
  const auto lora = record.value("lora", nlohmann::ordered_json::object());
  std::ostringstream out;
  out << "[model]\n"
      << "engine = \"lora\"\n"
      << "engine_version = "
      << toml_value(record.value("engine_version", nlohmann::ordered_json(""))) << "\n"
      << "format = \"peft-lora\"\n"
      << "adapter = \"adapter\"\n"
      << "base_model = " << toml_value(base.value("id", nlohmann::ordered_json(""))) << "\n"
      << "base_model_revision = " << toml_value(base.value("revision", nlohmann::ordered_json("")))
      << "\n"
      << "base_model_sha256 = " << toml_value(base.value("sha256", nlohmann::ordered_json("")))
      << "\n"
      << "base_model_file = \"model.safetensors\"\n"
      << "\n[model.lora]\n";
  for (const char* key : {"rank", "alpha", "dropout", "learning_rate", "batch", "seq_len"})
    out << key << " = " << toml_number(lora.value(key, nlohmann::ordered_json())) << "\n";
  out << "target_modules = [\"q_proj\", \"k_proj\", \"v_proj\", \"o_proj\"]\n"
      << "\n[model.training]\n"
      << "steps = " << toml_number(lora.value("steps", nlohmann::ordered_json(0))) << "\n"
      << "pairs = " << toml_number(lora.value("pairs", nlohmann::ordered_json(0))) << "\n"
      << "loss_unit = \"nats per reply token\"\n"
      << "final_train_loss = "
      << toml_number(lora.value("final_train_loss", nlohmann::ordered_json())) << "\n"
      << "final_val_loss = " << toml_number(lora.value("final_val_loss", nlohmann::ordered_json()))
      << "\n";
  return out.str();
}

}  // namespace

// The order of the output matters, because a TOML key belongs to the last table header above it.
// Each section is therefore finished before the next header is written.
std::string manifest_toml_of(std::string_view user, const UserModel& model,
                             std::string_view created_at) {
  const auto& record = model.record;
  std::ostringstream out;
  out << "# What this personal model was made from, and how.\n\n";
  out << "[bundle]\n"
      << "format = \"qnl-personal-model-bundle\"\n"
      << "format_version = 2\n"
      << "user_id = " << toml_string(user) << "\n"
      << "created_at = " << toml_string(created_at) << "\n"
      << "files = [";
  const auto names = bundle_file_names(model);
  for (size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << toml_string(names[i]);
  out << "]\n\n";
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
  // The presence check comes first because reading a missing key of a const JSON object with [] is
  // not allowed. The entries land in [data] as bare keys, so they must be valid TOML key names and
  // must not repeat the three keys above.
  if (record.contains("curation") && record["curation"].is_object()) {
    for (const auto& [key, value] : record["curation"].items())
      out << key << " = " << toml_value(value) << "\n";
  }
  // Each source opens its own [[sources]] entry with a blank line before it, so an absent or empty
  // list adds nothing to the manifest.
  const std::string sources = [&] {
    std::ostringstream list;
    if (record.contains("sources") && record["sources"].is_array()) {
      for (const auto& source : record["sources"]) {
        list << "\n[[sources]]\n"
             << "kind = " << toml_value(source.value("kind", nlohmann::ordered_json(""))) << "\n"
             << "items = " << source.value("items", int64_t{0}) << "\n";
      }
    }
    return list.str();
  }();
  if (model_engine(record) == "lora") {
    out << "\n" << lora_manifest(record);
  } else {
    out << "\n" << model::manifest_toml(model::model_card(model.model));
  }
  out << sources;
  return out.str();
}

// Builds the text in three parts: a shared opening, the file list for the engine in use, and how
// to load the model, which for LoRA is a Python example filled in from the record.
std::string bundle_readme_of(const UserModel& model) {
  std::ostringstream out;
  out << "Your personal model\n"
      << "===================\n\n"
      << "This bundle holds a model trained on your own writing. Keep it private: the model\n"
      << "learned from your messages and notes, and the files below hold what it was made\n"
      << "from.\n\n";
  const bool lora = model_engine(model.record) == "lora";
  if (lora) {
    const auto base = model.record.value("base_model", nlohmann::ordered_json::object());
    const std::string id = base.value("id", std::string());
    out << "  adapter/             a LoRA adapter (PEFT layout) for the base model " << id << ",\n"
        << "                       trained on your replies to messages. It holds no text, but\n"
        << "                       it was shaped by your writing.\n";
    out << "  manifest.toml        what was used (sources and counts), the base model with its\n"
        << "                       revision and sha256, the LoRA settings and training figures\n";
  } else {
    out << "  " << model::kModelFileName
        << "  an n-gram model of your writing (safetensors); it holds your words,\n"
        << "                       phrases and past replies\n";
    out << "  manifest.toml        what was used (sources and counts), settings and figures\n";
  }
  out << "  style_profile.json   figures of your style (lengths, emoji, common words)\n"
      << "  eval_report.md       quality figures and your judgments of replies, with their text\n"
      << "  audit.log            what was done with your data, when\n\n";
  if (lora) {
    const auto base = model.record.value("base_model", nlohmann::ordered_json::object());
    const std::string id = base.value("id", std::string());
    const std::string revision = base.value("revision", std::string());
    // The revision argument is written only for a real revision: "abc123" adds revision="abc123"
    // to the call, while an empty value or "local" leaves it out.
    out << "Loading it with Python (transformers and peft):\n\n"
        << "    from transformers import AutoModelForCausalLM, AutoTokenizer\n"
        << "    from peft import PeftModel\n\n"
        << "    base = AutoModelForCausalLM.from_pretrained(\"" << id << "\""
        << (revision.empty() || revision == "local" ? "" : ", revision=\"" + revision + "\"")
        << ")\n"
        << "    tokenizer = AutoTokenizer.from_pretrained(\"" << id << "\")\n"
        << "    model = PeftModel.from_pretrained(base, \"adapter\")\n"
        << "    chat = [{\"role\": \"user\", \"content\": \"what are you up to this weekend?\"}]\n"
        << "    ids = tokenizer.apply_chat_template(chat, add_generation_prompt=True,\n"
        << "                                        return_tensors=\"pt\")\n"
        << "    out = model.generate(ids, max_new_tokens=60, do_sample=True, temperature=0.7)\n"
        << "    print(tokenizer.decode(out[0][ids.shape[1]:], skip_special_tokens=True))\n";
  } else {
    out << "The n-gram model is read by the app that made it; its layout is described in\n"
        << "manifest.toml.\n";
  }
  return out.str();
}

namespace {

// Lowercase ASCII words and numbers of a text, for overlap figures.
std::vector<std::string> report_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Apostrophes and bytes from 0x80 up count as part of a word, so "Don't go, 5pm!" gives don't,
    // go and 5pm, and accented letters do not split a word. The unsigned cast is needed because
    // std::isalnum is undefined for negative values.
    if (std::isalnum(u) != 0 || u >= 0x80 || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word is
      // collected.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// F1 of two bags of words.
double word_f1(std::vector<std::string> a, std::vector<std::string> b) {
  // Also keeps two empty lists from dividing zero by zero.
  if (a.empty() || b.empty()) return 0.0;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> shared;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  return 2.0 * static_cast<double>(shared.size()) / static_cast<double>(a.size() + b.size());
}

}  // namespace

// Writes the report as Markdown: losses, then how close the model's replies come to the real ones,
// then the user's judgments. It calls `reply_to` while it runs, so its cost grows with the number
// of held-out messages tried.
std::string eval_report_of(const UserModel& model, const std::vector<EvalJudgment>& judgments,
                           const ReplyFunction& reply_to, size_t max_replies) {
  const model::ModelCard card = model::model_card(model.model);
  const bool lora = model_engine(model.record) == "lora";
  std::ostringstream out;
  out << "# Eval report\n\n";
  out << "Model of run `" << model.record.value("job_id", std::string()) << "`, trained "
      << model.record.value("trained_at", std::string()) << ", engine `"
      << model_engine(model.record) << "`.\n\n";
  const auto figures = model.record.value("lora", nlohmann::ordered_json::object());
  // A key that is absent or not a number yields the fallback; with NaN as fallback the table shows
  // "n/a".
  const auto figure = [&](const char* key, double fallback) {
    const auto value = figures.value(key, nlohmann::ordered_json());
    return value.is_number() ? value.get<double>() : fallback;
  };
  out << "## Losses\n\n"
      << "Cross-entropy in nats per token (lower is better)"
      << (lora ? ", over the reply tokens of the language model" : "") << ".\n\n"
      << "| measure | value |\n| --- | --- |\n"
      << "| final training loss | "
      << fixed(lora ? figure("final_train_loss", std::nan("")) : card.final_train_loss, 4) << " |\n"
      << "| held-out validation loss | "
      << fixed(lora ? figure("final_val_loss", std::nan("")) : card.final_val_loss, 4) << " |\n";
  double held_out_sum = 0.0;
  size_t held_out_count = 0;
  if (model.record.contains("held_out") && model.record["held_out"].is_array()) {
    for (const auto& example : model.record["held_out"]) {
      const double loss =
          model::reply_log_loss(model.model, example.value("situation", std::string()),
                                example.value("reply", std::string()));
      // A loss that is not finite is left out of both sum and count, since one infinity would
      // spoil the mean: 2.0, infinity and 3.0 give 2.5 over 2 replies.
      if (!std::isfinite(loss)) continue;
      held_out_sum += loss;
      ++held_out_count;
    }
  }
  // This row continues the table above, so nothing may be written in between. The mean is scored
  // with `model.model` and not with the adapter, which is why the row is left out for LoRA.
  if (held_out_count > 0 && !lora) {
    out << "| held-out replies to messages (" << held_out_count << ") | "
        << fixed(held_out_sum / static_cast<double>(held_out_count), 4) << " |\n";
  }
  // What the user gets: the model's reply to each held-out message (never trained on)
  // against the reply the user really wrote.
  double overlap_sum = 0.0;
  size_t answered = 0;
  if (model.record.contains("held_out") && model.record["held_out"].is_array()) {
    for (const auto& example : model.record["held_out"]) {
      // The limit counts answers, not attempts: messages without text or without a reply do not
      // use it up. A limit of 0 asks for no replies at all.
      if (answered == max_replies) break;
      const std::string situation = example.value("situation", std::string());
      if (situation.empty()) continue;
      // The second argument is the number of answers so far, so after a message that got no reply
      // the next one is asked with the same number.
      const auto reply = reply_to(situation, answered);
      if (!reply) continue;
      overlap_sum +=
          word_f1(report_words(*reply), report_words(example.value("reply", std::string())));
      ++answered;
    }
  }
  out << "\n## Replies\n\n";
  if (lora) {
    out << "Replies are generated by the base model with the LoRA adapter trained on the "
           "user's replies to messages.\n\n";
  } else {
    out << "Replies are chosen by `" << model::kReplyChoiceName
        << "`: the user's own replies to similar "
        << "messages and generated ones, ranked by relevance to the message, agreement with the "
           "user's "
        << "replies to similar messages, style and length (weights in `manifest.toml`).\n\n";
  }
  // Without an answer there is no mean to show, and the division below would be by zero. The
  // figure is the mean of the scores per message: 0.5 and 0.7 give 0.6.
  if (answered > 0) {
    out << "| measure | value |\n| --- | --- |\n"
        << "| word overlap (F1) of the model's reply with the user's real reply, " << answered
        << " held-out messages | " << fixed(overlap_sum / static_cast<double>(answered), 4)
        << " |\n";
  }
  // A verdict other than these three would show up in the total and the table but in none of the
  // counts.
  size_t accepted = 0, rejected = 0, edited = 0;
  for (const auto& judgment : judgments) {
    if (judgment.verdict == "accept") ++accepted;
    if (judgment.verdict == "reject") ++rejected;
    if (judgment.verdict == "edit") ++edited;
  }
  out << "\n## Judgments\n\n";
  // Ends the report here, so that no table header appears without rows.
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
    // The situation, response and reason are free text and go through cell() to keep each judgment
    // on one row; a judgment without a reason gets an empty cell.
    out << "| " << judgment.created_at << " | " << cell(judgment.prompt.situation) << " | "
        << cell(judgment.prompt.response) << " | " << judgment.verdict << " | "
        << cell(judgment.reason.value_or("")) << " |\n";
  }
  return out.str();
}

// Builds the archive in a growing memory buffer, closes it, then reads the buffer back into a
// string. Names must differ from each other, because adding a name the archive already holds
// fails.
Result<std::string> zip_files(const std::vector<BundleFile>& files) {
  zip_error_t error;
  zip_error_init(&error);
  // Starts empty and grows as libzip writes to it. It is declared before the archive, so on an
  // early return the archive is discarded first and its source released after.
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    auto failure = zip_failure("buffer", &error);
    zip_error_fini(&error);
    return failure;
  }
  // The archive takes a reference on close; this one keeps the bytes readable afterwards.
  zip_source_keep(buffer.get());
  // ZIP_TRUNCATE begins a new archive instead of trying to read the empty buffer as an existing
  // one.
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    auto failure = zip_failure("open", &error);
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);
  for (const auto& [name, bytes] : files) {
    // The bytes are not copied: libzip reads them when the archive is closed, so `files` must stay
    // alive and unchanged until then. The final 0 tells it not to free them.
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source) return zip_failure(name, zip_get_error(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds, so after a failure it must
      // be freed here; after a success freeing it would be a double free.
      zip_source_free(source);
      return zip_failure(name, zip_get_error(archive.get()));
    }
    // The last 0 selects the default compression level.
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // Compression and writing happen here, so problems with the entries' data can surface only now.
  // A failed close leaves the archive allocated, and its owner then discards it.
  if (zip_close(archive.get()) != 0) return zip_failure("close", zip_get_error(archive.get()));
  (void)archive.release();  // closed: zip_close freed it

  if (zip_source_open(buffer.get()) != 0)
    return zip_failure("read back", zip_source_error(buffer.get()));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // Returns the number of bytes read, 0 at the end and a negative value on failure. An archive
    // of 150000 bytes takes at least three reads, as one chunk holds 65536.
    const zip_int64_t read = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (read < 0) {
      // The message is taken before the source is closed, so that it describes the failed read.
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
