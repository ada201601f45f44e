#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli_commands.h"
#include "text/chat_template.h"

namespace qnl::lm {
namespace {

// The same token this many times in a row ends a reply as cut off.
constexpr int kMostSameTokens = 4;

void write_line(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The request's chat turns, or an error naming what is wrong with them.
Result<std::vector<ChatTurn>> read_turns(const nlohmann::json& request) {
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array() || messages->empty()) {
    return Error::read_error("messages must be a non-empty list");
  }
  std::vector<ChatTurn> turns;
  for (const auto& message : *messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string() ||
        !message.contains("content") || !message["content"].is_string()) {
      return Error::read_error("each message needs a role and a content string");
    }
    const std::string role = message["role"].get<std::string>();
    if (role != "system" && role != "user" && role != "assistant") {
      return Error::read_error("unknown role \"" + role + "\"");
    }
    turns.push_back({role, message["content"].get<std::string>()});
  }
  return turns;
}

// A number field of the request, within [low, high], or `fallback` when absent.
Result<double> field(const nlohmann::json& request, const char* key, double fallback, double low,
                     double high) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  if (!it->is_number() || !(it->get<double>() >= low && it->get<double>() <= high)) {
    return Error::read_error(std::string(key) + " is out of range");
  }
  return it->get<double>();
}

// A request's decoding options, and after how many tokens the reply ends with its sentence
// (0: only at the end of its turn or at max_new).
struct ServeOptions {
  GenerateOptions generate;
  int end_after = 0;
  int samples = 0;  // candidates to draw together instead of one streamed reply
};

Result<ServeOptions> request_options(const nlohmann::json& request) {
  GenerateOptions options;
  auto max_new = field(request, "max_new", 128, 0, 100000);
  auto temperature = field(request, "temperature", 0.7, 0, 100);
  auto top_p = field(request, "top_p", 0.9, 0, 1);
  auto penalty = field(request, "repetition_penalty", 1.1, 0.01, 100);
  auto seed = field(request, "seed", 0, 0, 9.0e15);
  auto end_after = field(request, "end_after", 0, 0, 100000);
  auto samples = field(request, "samples", 0, 0, 16);
  for (const auto* result :
       {&max_new, &temperature, &top_p, &penalty, &seed, &end_after, &samples}) {
    if (!*result) return result->error();
  }
  options.max_new = static_cast<int>(*max_new);
  options.temperature = *temperature;
  options.top_p = *top_p;
  options.repetition_penalty = *penalty;
  options.seed = static_cast<std::uint64_t>(*seed);
  return ServeOptions{options, static_cast<int>(*end_after), static_cast<int>(*samples)};
}

// Whether a reply may end after `piece`: it closes a sentence or a line.
bool ends_sentence(std::string_view piece) {
  const size_t last = piece.find_last_not_of(" \t");
  if (last == std::string_view::npos) return false;
  return piece.find('\n') != std::string_view::npos ||
         std::string_view(".!?").find(piece[last]) != std::string_view::npos;
}

// How one reply ends besides its end of turn: with the sentence that passes `end_after` tokens,
// or cut off when one token comes kMostSameTokens times in a row.
class ReplyEnd {
 public:
  explicit ReplyEnd(int end_after) : end_after_(end_after) {}
  // Takes the next token and its text; true when the reply is over after it.
  bool after(std::int32_t token, std::string_view piece) {
    ++produced_;
    same_ = token == last_ ? same_ + 1 : 1;
    last_ = token;
    // A small model sometimes repeats one token (",,,,") until the cap: that is no sentence.
    if (same_ >= kMostSameTokens) stuck_ = true;
    sentence_ = !stuck_ && end_after_ > 0 && produced_ >= end_after_ && ends_sentence(piece);
    return stuck_ || sentence_;
  }
  // "sentence", "length" (cut by max_new, the model's context or a stuck token: the last
  // sentence may be unfinished) or "turn" (the model's own end).
  const char* name(std::size_t tokens, int max_new) const {
    if (sentence_) return "sentence";
    if (stuck_ || static_cast<int>(tokens) >= max_new) return "length";
    return "turn";
  }

 private:
  int end_after_;
  int produced_ = 0;
  int same_ = 0;
  std::int32_t last_ = -1;
  bool stuck_ = false;
  bool sentence_ = false;
};

// Candidate replies for the request's turns: `samples` drawn together, and the texts of
// "given"; each with its log-probability after the prompt and after the "prior" turns (the
// same conversation without what is answered), for the caller to rank them.
Result<std::vector<nlohmann::json>> answer_candidates(const ModelFolder& folder,
                                                      const nlohmann::json& request,
                                                      const std::vector<std::int32_t>& prompt,
                                                      const ServeOptions& options) {
  std::vector<std::string> texts;
  std::vector<std::string> sources;
  std::vector<std::string> endings;
  std::vector<std::vector<std::int32_t>> scored;  // ids with their end of turn when they have one
  std::vector<double> logprobs;
  const std::int32_t end_of_turn = folder.stop_ids.empty() ? -1 : folder.stop_ids.front();
  if (options.samples > 0) {
    std::vector<TokenStreamDecoder> decoders(static_cast<std::size_t>(options.samples),
                                             TokenStreamDecoder(folder.tokenizer));
    std::vector<ReplyEnd> ends(static_cast<std::size_t>(options.samples),
                               ReplyEnd(options.end_after));
    texts.assign(static_cast<std::size_t>(options.samples), "");
    auto sampled = folder.model->sample(prompt, options.generate, options.samples,
                                        [&](std::size_t row, std::int32_t token) {
                                          const std::string piece = decoders[row].push(token);
                                          texts[row] += piece;
                                          return ends[row].after(token, piece);
                                        });
    if (!sampled) return std::move(sampled).error();
    for (std::size_t row = 0; row < sampled->size(); ++row) {
      const SampledReply& reply = (*sampled)[row];
      texts[row] += decoders[row].finish();
      sources.emplace_back("sample");
      endings.emplace_back(
          reply.stopped ? "turn" : ends[row].name(reply.ids.size(), options.generate.max_new));
      scored.push_back(reply.ids);
      if (reply.stopped && end_of_turn >= 0) scored.back().push_back(end_of_turn);
      logprobs.push_back(reply.logprob);
    }
  }
  std::vector<std::vector<std::int32_t>> given;
  if (const auto it = request.find("given"); it != request.end()) {
    if (!it->is_array()) return Error::read_error("given must be a list of texts");
    for (const auto& text : *it) {
      if (!text.is_string()) return Error::read_error("given must be a list of texts");
      texts.push_back(text.get<std::string>());
      sources.emplace_back("given");
      endings.emplace_back("turn");
      given.push_back(folder.tokenizer.encode(texts.back()));
      if (end_of_turn >= 0) given.back().push_back(end_of_turn);
      scored.push_back(given.back());
    }
    auto sums = folder.model->reply_logprobs(prompt, given);
    if (!sums) return std::move(sums).error();
    logprobs.insert(logprobs.end(), sums->begin(), sums->end());
  }
  std::vector<double> priors(scored.size(), 0.0);
  if (const auto it = request.find("prior"); it != request.end()) {
    auto turns = read_turns(nlohmann::json{{"messages", *it}});
    if (!turns) return Error::read_error("prior: " + turns.error().message);
    auto sums =
        folder.model->reply_logprobs(folder.tokenizer.encode(render_chat(*turns, true)), scored);
    if (!sums) return std::move(sums).error();
    priors = std::move(sums).value();
  }
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back({{"candidate", texts[i]},
                   {"source", sources[i]},
                   {"ended", endings[i]},
                   {"tokens", scored[i].size()},
                   {"logprob", logprobs[i]},
                   {"prior_logprob", priors[i]}});
  }
  return out;
}

}  // namespace

int run_serve(const CliArgs& args) {
  auto folder = open_model_folder(args, true);
  if (!folder) return fail(folder.error().message);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) {
      write_line({{"id", nullptr}, {"error", "request is not a JSON object"}});
      continue;
    }
    const nlohmann::json id = request.value("id", nlohmann::json());
    const auto refuse = [&](const std::string& message) {
      write_line({{"id", id}, {"error", message}});
    };
    auto turns = read_turns(request);
    if (!turns) {
      refuse(turns.error().message);
      continue;
    }
    auto options = request_options(request);
    if (!options) {
      refuse(options.error().message);
      continue;
    }
    options->generate.stop_ids = folder->stop_ids;
    const auto prompt = folder->tokenizer.encode(render_chat(*turns, true));
    if (options->samples > 0 || request.contains("given")) {
      auto ranked = answer_candidates(*folder, request, prompt, *options);
      if (!ranked) {
        refuse(ranked.error().message);
        continue;
      }
      for (auto& candidate : *ranked) {
        candidate["id"] = id;
        write_line(candidate);
      }
      write_line({{"id", id}, {"done", true}});
      continue;
    }
    TokenStreamDecoder decoder(folder->tokenizer);
    ReplyEnd end(options->end_after);
    auto generated = folder->model->generate(prompt, options->generate, [&](std::int32_t token) {
      const std::string piece = decoder.push(token);
      if (!piece.empty()) write_line({{"id", id}, {"token", piece}});
      return !end.after(token, piece);
    });
    if (!generated) {
      refuse(generated.error().message);
      continue;
    }
    write_line({{"id", id},
                {"done", true},
                {"tokens", generated->size()},
                {"ended", end.name(generated->size(), options->generate.max_new)}});
  }
  return 0;
}

}  // namespace qnl::lm
