#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli_commands.h"
#include "text/chat_template.h"

namespace qnl::lm {
namespace {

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

Result<GenerateOptions> request_options(const nlohmann::json& request) {
  GenerateOptions options;
  auto max_new = field(request, "max_new", 128, 0, 100000);
  auto temperature = field(request, "temperature", 0.7, 0, 100);
  auto top_p = field(request, "top_p", 0.9, 0, 1);
  auto penalty = field(request, "repetition_penalty", 1.1, 0.01, 100);
  auto seed = field(request, "seed", 0, 0, 9.0e15);
  for (const auto* result : {&max_new, &temperature, &top_p, &penalty, &seed}) {
    if (!*result) return result->error();
  }
  options.max_new = static_cast<int>(*max_new);
  options.temperature = *temperature;
  options.top_p = *top_p;
  options.repetition_penalty = *penalty;
  options.seed = static_cast<std::uint64_t>(*seed);
  return options;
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
    options->stop_ids = folder->stop_ids;
    TokenStreamDecoder decoder(folder->tokenizer);
    const auto prompt = folder->tokenizer.encode(render_chat(*turns, true));
    auto generated = folder->model->generate(prompt, *options, [&](std::int32_t token) {
      const std::string piece = decoder.push(token);
      if (!piece.empty()) write_line({{"id", id}, {"token", piece}});
      return true;
    });
    if (!generated) {
      refuse(generated.error().message);
      continue;
    }
    write_line({{"id", id}, {"done", true}, {"tokens", generated->size()}});
  }
  return 0;
}

}  // namespace qnl::lm
