#include "model/engine.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qnl::model {
namespace {

// Draws of the language model before a situation whose replies were all rejected gives up.
constexpr int kLoraAttempts = 4;
// Most tokens of one language-model reply.
constexpr size_t kLoraMaxNew = 48;

// Lower-case ASCII with runs of white space as one space and none at the ends: how a reply is
// compared with the ones the user rejected.
std::string normalized(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class NgramEngine final : public ReplyEngine {
 public:
  explicit NgramEngine(Model model) : model_(std::move(model)) {}
  EngineKind kind() const override { return EngineKind::ngram; }
  Result<std::string> reply(const ReplyRequest& request,
                            const PieceCallback& on_piece) const override {
    GenerateOptions options;
    options.seed = request.seed;
    options.max_words = request.max_words;
    options.feedback = request.feedback;
    auto generated = generate(model_, request.situation, options, [&](const WordEvent& word) {
      return !on_piece || on_piece(word.delta);
    });
    if (!generated) return std::move(generated).error();
    return std::move(generated->text);
  }

 private:
  Model model_;
};

class LoraEngine final : public ReplyEngine {
 public:
  explicit LoraEngine(std::shared_ptr<LmServer> server) : server_(std::move(server)) {}
  EngineKind kind() const override { return EngineKind::lora; }
  Result<std::string> reply(const ReplyRequest& request,
                            const PieceCallback& on_piece) const override {
    std::vector<std::string> rejected;
    if (request.feedback) {
      const std::string here = normalized(request.situation);
      for (const Example& example : request.feedback->rejected) {
        if (normalized(example.situation) == here) rejected.push_back(normalized(example.reply));
      }
    }
    // A cooler draw and a shorter cap than the program's defaults: chat replies are short, and
    // hotter draws ramble away from the message (bench/model/reply_quality_bench.py).
    LmReplyOptions options;
    options.temperature = 0.5;
    options.max_new = static_cast<int>(std::min<size_t>(request.max_words * 2 + 8, kLoraMaxNew));
    const auto turns = reply_prompt(request.situation);
    for (int attempt = 0; attempt < kLoraAttempts; ++attempt) {
      options.seed = request.seed + static_cast<uint64_t>(attempt) * 7919;
      // Pieces wait while the reply so far could still become a rejected one.
      std::string text;
      size_t sent = 0;
      bool reading = true;
      const auto could_be_rejected = [&] {
        const std::string so_far = normalized(text);
        for (const auto& reply : rejected) {
          if (reply.starts_with(so_far)) return true;
        }
        return false;
      };
      auto generated = server_->reply(turns, options, [&](std::string_view piece) {
        text += piece;
        if (!reading || could_be_rejected()) return reading;
        if (on_piece && !on_piece(std::string_view(text).substr(sent))) reading = false;
        sent = text.size();
        return reading;
      });
      if (!generated) return std::move(generated).error();
      const std::string whole = normalized(*generated);
      bool refused = whole.empty();
      for (const auto& reply : rejected) refused = refused || reply == whole;
      if (refused && sent == 0) continue;
      if (sent < generated->size() && reading && on_piece)
        on_piece(std::string_view(*generated).substr(sent));
      return std::move(generated).value();
    }
    return Error::internal("generation: the model produced no reply it may give here");
  }

 private:
  std::shared_ptr<LmServer> server_;
};

}  // namespace

std::string_view engine_name(EngineKind kind) {
  return kind == EngineKind::lora ? "lora" : "ngram";
}

std::optional<EngineKind> parse_engine(std::string_view name) {
  if (name == "lora") return EngineKind::lora;
  if (name == "ngram") return EngineKind::ngram;
  return std::nullopt;
}

std::string_view engine_version(EngineKind kind) {
  return kind == EngineKind::lora ? "lora-peft-1" : std::string_view(kReplyChoiceName);
}

std::unique_ptr<ReplyEngine> ngram_engine(Model model) {
  return std::make_unique<NgramEngine>(std::move(model));
}

std::unique_ptr<ReplyEngine> lora_engine(std::shared_ptr<LmServer> server) {
  return std::make_unique<LoraEngine>(std::move(server));
}

}  // namespace qnl::model
