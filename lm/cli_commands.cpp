/*
 * Carries out the qnl-lm subcommands on text from standard input or, for training, on a file of
 * pairs, and writes results to standard output. Each command checks its options, opens its model
 * through open_model_folder and returns an exit code: 0, or the 1 from fail. The stop ids gathered
 * while opening the folder go to generation and also supply the token that closes and pads
 * training examples. Training also watches a signal flag so that it can be asked to stop early.
 */
#include "cli_commands.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/model_config.h"
#include "text/chat_template.h"

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;

// Flushes on each call, so a program reading through a pipe gets every line or token at once
// instead of when the buffer fills.
void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ids 5 and 7 give "[5,7]"; no ids give "[]".
std::string ids_json(std::span<const std::int32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// The end-of-turn token and the model's end-of-sequence ids.
std::vector<std::int32_t> stop_ids_of(const fs::path& dir, const Tokenizer& tokenizer,
                                      const ModelConfig* config) {
  std::vector<std::int32_t> ids;
  const auto add = [&ids](long long id) {
    // Negative ids mean no token here, and an id named by several sources is kept once.
    if (id >= 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(static_cast<std::int32_t>(id));
    }
  };
  // Added first on purpose: run_train takes the front of this list as its end-of-turn token, so
  // the order of sources matters.
  if (auto end_of_turn = tokenizer.token_id("<|im_end|>")) add(*end_of_turn);
  if (config != nullptr) add(config->eos_token_id);
  if (auto text = read_text_file(dir / "generation_config.json")) {
    // With exceptions off, malformed JSON yields a discarded value that fails is_object. A missing
    // or broken file therefore adds no ids and is not an error.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_object() && json.contains("eos_token_id")) {
      const auto& eos = json["eos_token_id"];
      // The setting may be a single id or an array of them.
      if (eos.is_number_integer()) add(eos.get<long long>());
      if (eos.is_array()) {
        for (const auto& id : eos) {
          if (id.is_number_integer()) add(id.get<long long>());
        }
      }
    }
  }
  return ids;
}

// The adapter's record of its base: "org/name" when the folder is a fetched hub copy
// (…/models/org/name/revision), else the folder's own name; never a full local path.
std::string base_model_name(const fs::path& dir) {
  const fs::path abs = fs::weakly_canonical(fs::absolute(dir));
  const fs::path name = abs.parent_path();
  const fs::path org = name.parent_path();
  // For /data/models/org/name/abc, name is /data/models/org/name and org is /data/models/org,
  // whose parent ends in "models", so the result is "org/name".
  if (org.parent_path().filename() == "models") {
    return org.filename().string() + "/" + name.filename().string();
  }
  return abs.filename().string();
}

// Parses every option before looking at errors and reports the first in list order. stop_ids stays
// unset here, because it needs the opened folder; run_generate fills it in.
Result<GenerateOptions> generate_options(const CliArgs& args) {
  GenerateOptions options;
  auto max_new = args.integer("max-new", 128, 0, 100000);
  auto temperature = args.number("temperature", 0.7, 0, 100);
  auto top_p = args.number("top-p", 0.9, 0, 1);
  auto penalty = args.number("repetition-penalty", 1.1, 0.01, 100);
  auto seed = args.integer("seed", 0, 0, INT64_MAX);
  for (const Error* error :
       {max_new ? nullptr : &max_new.error(), temperature ? nullptr : &temperature.error(),
        top_p ? nullptr : &top_p.error(), penalty ? nullptr : &penalty.error(),
        seed ? nullptr : &seed.error()}) {
    if (error != nullptr) return *error;
  }
  options.max_new = static_cast<int>(*max_new);
  options.temperature = *temperature;
  options.top_p = *top_p;
  options.repetition_penalty = *penalty;
  options.seed = static_cast<std::uint64_t>(*seed);
  return options;
}

// Set from the signal handler, which can only reach static storage; read between steps.
volatile std::sig_atomic_t g_stop_signal = 0;

// Only sets the flag, since little else is allowed inside a signal handler.
extern "C" void on_stop_signal(int /*signal*/) { g_stop_signal = 1; }

}  // namespace

// Flushes standard output first, so results already produced come before the message when both
// streams share a terminal. Returns 1 so that callers can write return fail(...).
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "qnl-lm: %s\n", message.c_str());
  return 1;
}

// Loads the tokenizer and, with `weights`, the model and its optional adapter. Without `weights`
// the model stays empty and --adapter is not looked at, so callers that use folder->model must
// pass true.
Result<ModelFolder> open_model_folder(const CliArgs& args, bool weights) {
  if (!args.has("model")) return Error::read_error("--model DIR is required");
  const fs::path dir = args.text("model");
  if (!fs::is_directory(dir)) return Error::read_error(dir.string() + ": not a model folder");
  auto tokenizer = Tokenizer::load(dir / "tokenizer.json");
  if (!tokenizer) return std::move(tokenizer).error();
  ModelFolder folder{dir, std::move(tokenizer).value(), std::nullopt, {}};
  if (weights) {
    auto model = LanguageModel::load(dir);
    if (!model) return std::move(model).error();
    folder.model = std::move(model).value();
    if (args.has("adapter")) {
      Status applied = folder.model->apply_adapter(args.text("adapter"));
      if (!applied) return std::move(applied).error();
    }
    // A larger tokenizer could produce ids the model has no entry for. A smaller one is accepted,
    // as its ids still fit.
    if (static_cast<std::int64_t>(folder.tokenizer.vocab_size()) >
        folder.model->config().vocab_size) {
      return Error::read_error("tokenizer has more tokens than the model's vocabulary");
    }
  }
  // Runs after the model is in place, because the config's end-of-sequence id is available only
  // then; without weights the other two sources must do.
  folder.stop_ids =
      stop_ids_of(dir, folder.tokenizer, folder.model ? &folder.model->config() : nullptr);
  return folder;
}

// Answers each input line with one line of JSON. getline drops the newline, so it is never part of
// the encoded text.
int run_tokenize(const CliArgs& args) {
  auto folder = open_model_folder(args, false);
  if (!folder) return fail(folder.error().message);
  std::string line;
  while (std::getline(std::cin, line)) {
    write_out(ids_json(folder->tokenizer.encode(line)) + "\n");
  }
  return 0;
}

int run_score(const CliArgs& args) {
  auto folder = open_model_folder(args, true);
  if (!folder) return fail(folder.error().message);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto score = folder->model->score(folder->tokenizer.encode(line));
    if (!score) return fail(score.error().message);
    char text[64];
    // 17 significant digits let a double be read back exactly.
    std::snprintf(text, sizeof(text), "%.17g\n", *score);
    write_out(text);
  }
  return 0;
}

// Prints one JSON array per input line, with the log-probabilities in the order last_logprobs
// returns them.
int run_logprobs(const CliArgs& args) {
  auto folder = open_model_folder(args, true);
  if (!folder) return fail(folder.error().message);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto logprobs = folder->model->last_logprobs(folder->tokenizer.encode(line));
    if (!logprobs) return fail(logprobs.error().message);
    std::string out = "[";
    char number[32];
    for (std::size_t i = 0; i < logprobs->size(); ++i) {
      // Nine significant digits let a float be read back exactly. The comma is part of the format
      // for every entry but the first.
      std::snprintf(number, sizeof(number), i == 0 ? "%.9g" : ",%.9g", (*logprobs)[i]);
      out += number;
    }
    write_out(out + "]\n");
  }
  return 0;
}

int run_generate(const CliArgs& args) {
  // Checked before the folder is opened, so a bad option fails without waiting for the weights to
  // load.
  auto options = generate_options(args);
  if (!options) return fail(options.error().message);
  auto folder = open_model_folder(args, true);
  if (!folder) return fail(folder.error().message);
  options->stop_ids = folder->stop_ids;
  std::string input;
  char chunk[1 << 14];
  // Reads to end of input, newlines included, so a prompt may span many lines; nothing is
  // generated until the input closes.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0;) input.append(chunk, n);
  std::string prompt = input;
  // --raw passes the input on as it stands; otherwise it becomes a single user turn in the chat
  // format.
  if (!args.flags.count("raw")) {
    const ChatTurn turn{"user", input};
    prompt = render_chat(std::span(&turn, 1), true);
  }
  const bool ids_only = args.flags.count("ids") != 0;
  TokenStreamDecoder decoder(folder->tokenizer);
  auto generated =
      folder->model->generate(folder->tokenizer.encode(prompt), *options, [&](std::int32_t id) {
        // A token may end inside a multi-byte character, so text goes through the stream decoder
        // and not token by token through decode. With --ids nothing is printed until generation
        // ends.
        if (!ids_only) write_out(decoder.push(id));
        return true;
      });
  if (!generated) return fail(generated.error().message);
  write_out(ids_only ? ids_json(*generated) + "\n" : std::string("\n"));
  return 0;
}

// Checks all options, reads the pairs, opens the model, encodes the examples and only then trains.
// Progress goes to standard output as one JSON object per line.
int run_train(const CliArgs& args) {
  if (!args.has("pairs") || !args.has("out"))
    return fail("--pairs FILE and --out DIR are required");
  if (args.has("adapter")) return fail("train starts a fresh adapter; --adapter is not taken");
  TrainOptions options;
  auto rank = args.integer("rank", 8, 1, 1024);
  auto alpha = args.number("alpha", 16, 1e-6, 1e6);
  auto dropout = args.number("dropout", 0.05, 0, 0.95);
  auto lr = args.number("lr", 2e-4, 1e-9, 1);
  auto batch = args.integer("batch", 8, 1, 4096);
  auto seq_len = args.integer("seq-len", 128, 8, 1 << 20);
  // The fallback 0 lies outside the allowed range, so it can only mean that --steps is absent; an
  // explicit --steps 0 is refused. --eval-every works the same way.
  auto steps = args.integer("steps", 0, 1, 100000000);
  auto epochs = args.number("epochs", 1, 1e-6, 10000);
  auto budget = args.number("time-budget", 600, 0, 1e9);
  auto eval_every = args.integer("eval-every", 0, 1, 100000000);
  auto seed = args.integer("seed", 0, 0, INT64_MAX);
  for (const Error* error :
       {rank ? nullptr : &rank.error(), alpha ? nullptr : &alpha.error(),
        dropout ? nullptr : &dropout.error(), lr ? nullptr : &lr.error(),
        batch ? nullptr : &batch.error(), seq_len ? nullptr : &seq_len.error(),
        steps ? nullptr : &steps.error(), epochs ? nullptr : &epochs.error(),
        budget ? nullptr : &budget.error(), eval_every ? nullptr : &eval_every.error(),
        seed ? nullptr : &seed.error()}) {
    if (error != nullptr) return fail(error->message);
  }
  // Asks whether the options were given, not what they hold, since epochs has a usable default of
  // 1 either way.
  if (args.has("steps") && args.has("epochs")) return fail("give --steps or --epochs, not both");
  options.rank = *rank;
  options.alpha = *alpha;
  options.dropout = *dropout;
  options.learning_rate = *lr;
  options.batch = static_cast<int>(*batch);
  options.seq_len = static_cast<int>(*seq_len);
  options.steps = static_cast<int>(*steps);
  options.epochs = *epochs;
  options.time_budget_seconds = *budget;
  options.eval_every = static_cast<int>(*eval_every);
  options.seed = static_cast<std::uint64_t>(*seed);
  options.out = args.text("out");

  // Read before the model is loaded, so a wrong path fails quickly.
  auto pairs_text = read_text_file(args.text("pairs"));
  if (!pairs_text) return fail(pairs_text.error().message);
  auto folder = open_model_folder(args, true);
  if (!folder) return fail(folder.error().message);
  const std::int32_t end_of_turn =
      folder->stop_ids.empty() ? static_cast<std::int32_t>(folder->model->config().eos_token_id)
                               : folder->stop_ids.front();
  // Without a known end-of-turn id the value may be negative, which is no valid token, so padding
  // falls back to id 0.
  options.pad_id = std::max(0, end_of_turn);
  options.base_model_name = base_model_name(folder->dir);

  std::vector<TrainExample> examples;
  std::size_t line_no = 0;
  std::size_t at = 0;
  const std::string& text = *pairs_text;
  // Walks the lines as views into the text. A last line without a newline ends at text.size(), and
  // at then moves past the end and stops the loop.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // file.
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const auto pair = nlohmann::json::parse(line, nullptr, false);
    if (!pair.is_object() || !pair.contains("prompt") || !pair["prompt"].is_string() ||
        !pair.contains("reply") || !pair["reply"].is_string()) {
      return fail(args.text("pairs") + ":" + std::to_string(line_no) +
                  ": not a {\"prompt\": …, \"reply\": …} object");
    }
    // The prompt takes the same chat form that run_generate uses without --raw, so the adapter
    // trains on what it will later be given.
    const ChatTurn turn{"user", pair["prompt"].get<std::string>()};
    TrainExample example;
    example.prompt = folder->tokenizer.encode(render_chat(std::span(&turn, 1), true));
    example.reply = folder->tokenizer.encode(pair["reply"].get<std::string>());
    // Closes the reply with the token that generation treats as a stop, so that the model learns
    // where to end.
    if (end_of_turn >= 0) example.reply.push_back(end_of_turn);
    examples.push_back(std::move(example));
  }
  if (examples.empty()) return fail(args.text("pairs") + ": no pairs");

  // Installed only now, so an interrupt during loading still ends the process in the usual way.
  // From here on SIGTERM and SIGINT ask training to stop.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const auto on_event = [&](const TrainEvent& e) {
    nlohmann::json line;
    switch (e.kind) {
      case TrainEvent::Kind::start:
        line = {{"event", "start"},
                {"steps", e.steps},
                {"pairs", examples.size()},
                {"train_sequences", e.train_sequences},
                {"val_sequences", e.val_sequences},
                {"seconds_left", e.seconds_left}};
        break;
      case TrainEvent::Kind::step:
        line = {{"event", "step"},
                {"step", e.step},
                {"steps", e.steps},
                {"train_loss", e.train_loss},
                {"seconds_left", e.seconds_left},
                {"lr", e.learning_rate}};
        // The key is left out when no validation loss was measured, so readers must not expect it
        // on every step.
        if (e.val_loss) line["val_loss"] = *e.val_loss;
        break;
      case TrainEvent::Kind::done:
        // Here steps is the number of steps run, while the start and step events give the planned
        // total. adapter is null when none was written.
        line = {{"event", "done"},
                {"steps", e.step},
                {"stopped", e.stopped},
                {"adapter", e.adapter_written ? nlohmann::json(options.out.string()) : nullptr}};
        // With no step run there is no loss to report.
        if (e.step > 0) line["train_loss"] = e.train_loss;
        if (e.val_loss) line["val_loss"] = *e.val_loss;
        break;
    }
    write_out(line.dump() + "\n");
  };
  auto done = folder->model->train(examples, options, on_event, [] { return g_stop_signal != 0; });
  if (!done) return fail(done.error().message);
  // An early stop still counts as success once an adapter exists; only a run that wrote none exits
  // with 1.
  if (!done->adapter_written) return fail("stopped before the first step; no adapter written");
  return 0;
}

}  // namespace qnl::lm
