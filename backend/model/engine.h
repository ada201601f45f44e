// The engines a user's model can be made with, behind one interface for replies: the language
// model (a base model with a LoRA adapter, run by qnl-lm) and the n-gram model with its ranker.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/lm_engine.h"
#include "model/personal_model.h"

namespace qnl::model {

enum class EngineKind { lora, ngram };

// "lora" or "ngram", as the model record and the run events name them.
std::string_view engine_name(EngineKind kind);
// The engine named `name`; nullopt for anything else.
std::optional<EngineKind> parse_engine(std::string_view name);
// The version of each engine's model layout, recorded with every model it trains.
std::string_view engine_version(EngineKind kind);

// What a reply asks for.
struct ReplyRequest {
  std::string situation;  // empty for an opening line
  uint64_t seed = 0;
  size_t max_words = 40;
  const Feedback* feedback =
      nullptr;  // judgments: a rejected reply never comes back for its situation
};

// Receives each piece of the reply as it is ready; false stops the reply (the reader left).
using PieceCallback = std::function<bool(std::string_view piece)>;

// A trained model that answers: streamed replies, the same for every engine.
class ReplyEngine {
 public:
  virtual ~ReplyEngine() = default;
  virtual EngineKind kind() const = 0;
  // Streams a reply; returns its whole text, or internal "generation: …".
  virtual Result<std::string> reply(const ReplyRequest& request,
                                    const PieceCallback& on_piece) const = 0;
};

// The n-gram model with its ranker.
std::unique_ptr<ReplyEngine> ngram_engine(Model model);

// The replies a model gave lately and the messages they answered, so that one reply is not
// given word for word to different messages (the person seldom does). Thread-safe.
class ReplyMemory {
 public:
  // Whether `reply` was given lately to a message other than `situation` (both normalized).
  bool given_elsewhere(const std::string& reply, const std::string& situation) const;
  void remember(std::string reply, std::string situation);

 private:
  static constexpr size_t kRemembered = 256;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> given_;  // (reply, situation), oldest first
};

// How the person writes, as far as the language model's replies follow it.
struct ReplyStyle {
  size_t typical_words = 0;      // a reply ends with the sentence that passes this; 0: none
  bool lowercase_start = false;  // the person starts nearly every message in lower case
};

// The person's style from their messages' word count and share of lower-case starts.
ReplyStyle reply_style(size_t median_words, double lowercase_start_share);

// The language model served by `server`. A reply to a message is the best of a few drawn from
// it and from `ngram` (when given), ranked by the language model, passing over one `memory`
// holds for another message; an opening line is streamed as it is decoded. A reply the user
// rejected for the situation is never given, and replies end with a whole sentence.
std::unique_ptr<ReplyEngine> lora_engine(std::shared_ptr<LmServer> server, ReplyStyle style = {},
                                         std::shared_ptr<const Model> ngram = nullptr,
                                         std::shared_ptr<ReplyMemory> memory = nullptr);

}  // namespace qnl::model
