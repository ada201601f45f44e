// The engines a user's model can be made with, behind one interface for replies: the language
// model (a base model with a LoRA adapter, run by qnl-lm) and the n-gram model with its ranker.
#pragma once

#include <functional>
#include <memory>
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

// The language model served by `server`. A reply the user rejected for the situation is held
// back while it could still become that reply, and drawn again when it does.
std::unique_ptr<ReplyEngine> lora_engine(std::shared_ptr<LmServer> server);

}  // namespace qnl::model
