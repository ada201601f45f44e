#include "model/engine.h"

#include "model/reply_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

namespace qnl::model {
namespace {

// Draws of the language model before a situation whose replies were all rejected gives up.
constexpr int kLoraAttempts = 4;
// Most tokens of one language-model reply.
constexpr size_t kLoraMaxNew = 64;
// The last tokens before that cap, during which only whole sentences are given out.
constexpr int kWholeSentenceTokens = 16;
// Most tokens of each reply drawn to be ranked: all are drawn together, as long as the longest.
constexpr size_t kRankedMaxNew = 40;
// Replies drawn from the language model, and from the n-gram model, for each ranked reply.
constexpr int kSampledCandidates = 4;
constexpr int kNgramCandidates = 3;
// Score taken from a reply with a stuck run of one character.
constexpr double kStutterPenalty = 100.0;
// Tokens of the base model's vocabulary per word of chat, about.
constexpr double kTokensPerWord = 1.4;
// Of the person's messages, the share starting in lower case from which replies do too.
constexpr double kLowercaseStartShare = 0.85;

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
  LoraEngine(std::shared_ptr<LmServer> server, ReplyStyle style, std::shared_ptr<const Model> ngram,
             std::shared_ptr<ReplyMemory> memory)
      : server_(std::move(server)),
        style_(style),
        ngram_(std::move(ngram)),
        memory_(std::move(memory)) {}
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
    // An opening line answers nothing, so there is nothing to rank it by: it is streamed.
    if (!request.situation.empty()) return ranked_reply(request, rejected, on_piece);
    return streamed_reply(request, rejected, on_piece);
  }

 private:
  // The best of a few replies drawn from the language model and the n-gram model's: the one
  // the message makes most likely, against the same reply with no message, per square root of
  // its tokens (bench/model/reply_quality_bench.py). It is given out word by word once chosen.
  Result<std::string> ranked_reply(const ReplyRequest& request,
                                   const std::vector<std::string>& rejected,
                                   const PieceCallback& on_piece) const {
    LmReplyOptions options = reply_options(request, kRankedMaxNew);
    const std::string here = normalized(request.situation);
    for (int attempt = 0; attempt < kLoraAttempts; ++attempt) {
      options.seed = request.seed + static_cast<uint64_t>(attempt) * 7919;
      std::vector<std::string> given;
      if (ngram_) {
        GenerateOptions drawn;
        drawn.max_words = request.max_words;
        drawn.feedback = request.feedback;
        for (int k = 0; k < kNgramCandidates; ++k) {
          drawn.seed = options.seed + static_cast<uint64_t>(k);
          auto text = generate(*ngram_, request.situation, drawn);
          if (text && !text->text.empty() &&
              std::find(given.begin(), given.end(), text->text) == given.end())
            given.push_back(std::move(text->text));
        }
      }
      auto found = server_->candidates(reply_prompt(request.situation), prior_prompt(), given,
                                       kSampledCandidates, options);
      if (!found) return std::move(found).error();
      std::string best;
      double best_score = -std::numeric_limits<double>::infinity();
      for (const LmCandidate& candidate : *found) {
        std::string text = candidate.text;
        if (candidate.ended == LmReply::Ended::length) {
          if (const size_t end = last_sentence_end(text); end > 0) text.resize(end);
        }
        text.erase(0, text.find_first_not_of(" \t\n"));
        text.erase(text.find_last_not_of(" \t\n") + 1);
        if (style_.lowercase_start) text = lower_first_letter(std::move(text));
        const std::string whole = normalized(text);
        if (whole.empty() || std::find(rejected.begin(), rejected.end(), whole) != rejected.end())
          continue;
        double score = (candidate.logprob - candidate.prior_logprob) /
                       std::sqrt(static_cast<double>(std::max<size_t>(1, candidate.tokens)));
        // A stuck run (",,,,,") reads as broken, and a reply given to another message as
        // canned: any other reply goes first.
        if (has_stutter(text)) score -= kStutterPenalty;
        if (memory_ && memory_->given_elsewhere(whole, here)) score -= kStutterPenalty;
        if (score > best_score) {
          best_score = score;
          best = std::move(text);
        }
      }
      if (best.empty()) continue;
      if (memory_) memory_->remember(normalized(best), here);
      // Word by word, as the pages show a reply that is being typed.
      for (size_t start = 0; start < best.size();) {
        size_t end = best.find(' ', start);
        end = end == std::string::npos ? best.size() : end + 1;
        if (on_piece && !on_piece(std::string_view(best).substr(start, end - start))) break;
        start = end;
      }
      return best;
    }
    return Error::internal("generation: the model produced no reply it may give here");
  }

  LmReplyOptions reply_options(const ReplyRequest& request, size_t most_tokens) const {
    // A cooler draw and a shorter cap than the program's defaults: chat replies are short, and
    // hotter draws ramble away from the message (bench/model/reply_quality_bench.py).
    LmReplyOptions options;
    options.temperature = 0.5;
    options.max_new = static_cast<int>(std::min<size_t>(request.max_words * 2 + 8, most_tokens));
    if (style_.typical_words > 0) {
      const size_t words = std::min(style_.typical_words, request.max_words);
      options.end_after = static_cast<int>(std::ceil(static_cast<double>(words) * kTokensPerWord));
    }
    return options;
  }

  // One reply streamed as it is decoded.
  Result<std::string> streamed_reply(const ReplyRequest& request,
                                     const std::vector<std::string>& rejected,
                                     const PieceCallback& on_piece) const {
    LmReplyOptions options = reply_options(request, kLoraMaxNew);
    const auto turns = reply_prompt(request.situation);
    for (int attempt = 0; attempt < kLoraAttempts; ++attempt) {
      options.seed = request.seed + static_cast<uint64_t>(attempt) * 7919;
      std::string text;  // as decoded, in the person's style
      size_t sent = 0;   // bytes of `text` given out
      int pieces = 0;
      bool reading = true;
      const auto give_out = [&](size_t end) {
        if (end <= sent) return;
        if (reading && on_piece && !on_piece(std::string_view(text).substr(sent, end - sent)))
          reading = false;
        sent = end;
      };
      const auto could_be_rejected = [&] {
        const std::string so_far = normalized(text);
        for (const auto& reply : rejected) {
          if (reply.starts_with(so_far)) return true;
        }
        return false;
      };
      auto generated = server_->reply(turns, options, [&](std::string_view piece) {
        text += piece;
        ++pieces;
        // The first word waits until it is whole: whether it keeps its capital depends on it.
        const size_t letter = text.find_first_not_of(" \t\n");
        if (letter == std::string::npos || text.find_first_of(" \t\n", letter) == std::string::npos)
          return reading;
        if (style_.lowercase_start && sent == 0) text = lower_first_letter(std::move(text));
        if (!reading || could_be_rejected()) return reading;
        // Near the cap the reply may be cut off at any token: only whole sentences go out.
        const bool near_cap = pieces + kWholeSentenceTokens >= options.max_new;
        give_out(near_cap ? last_sentence_end(text) : text.size());
        return reading;
      });
      if (!generated) return std::move(generated).error();
      if (style_.lowercase_start && sent == 0) text = lower_first_letter(std::move(text));
      size_t end = text.size();
      if (generated->ended == LmReply::Ended::length) {
        // Cut off by the cap: the reply ends with its last whole sentence, if it has one.
        end = std::max(sent, last_sentence_end(text));
        if (end == 0) end = text.size();
      }
      std::string reply = text.substr(0, end);
      reply.erase(reply.find_last_not_of(" \t\n") + 1);
      const std::string whole = normalized(reply);
      bool refused = whole.empty();
      for (const auto& rejected_reply : rejected) refused = refused || rejected_reply == whole;
      if (refused && sent == 0) continue;
      give_out(std::max(sent, reply.size()));
      return reply.substr(0, std::max(sent, reply.size()));
    }
    return Error::internal("generation: the model produced no reply it may give here");
  }

  std::shared_ptr<LmServer> server_;
  ReplyStyle style_;
  std::shared_ptr<const Model> ngram_;
  std::shared_ptr<ReplyMemory> memory_;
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

ReplyStyle reply_style(size_t median_words, double lowercase_start_share) {
  return {median_words, lowercase_start_share >= kLowercaseStartShare};
}

bool ReplyMemory::given_elsewhere(const std::string& reply, const std::string& situation) const {
  std::lock_guard lock(mutex_);
  return std::any_of(given_.begin(), given_.end(), [&](const auto& given) {
    return given.first == reply && given.second != situation;
  });
}

void ReplyMemory::remember(std::string reply, std::string situation) {
  std::lock_guard lock(mutex_);
  given_.emplace_back(std::move(reply), std::move(situation));
  if (given_.size() > kRemembered) given_.pop_front();
}

std::unique_ptr<ReplyEngine> lora_engine(std::shared_ptr<LmServer> server, ReplyStyle style,
                                         std::shared_ptr<const Model> ngram,
                                         std::shared_ptr<ReplyMemory> memory) {
  return std::make_unique<LoraEngine>(std::move(server), style, std::move(ngram),
                                      std::move(memory));
}

}  // namespace qnl::model
