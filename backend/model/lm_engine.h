// The language-model engine: a base model with a LoRA adapter, trained and run by the qnl-lm
// program as a child process, so the service never loads the tensor library itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/child_process.h"
#include "model/personal_model.h"

namespace qnl::model {

// The base model asked for when none is configured.
inline constexpr std::string_view kDefaultBaseModel = "HuggingFaceTB/SmolLM2-135M-Instruct";

// The adapter folder inside a user's directory and in the bundle.
inline constexpr std::string_view kAdapterDirName = "adapter";

// Where qnl-lm is and which base model it is to use.
struct LmSetup {
  std::filesystem::path program;  // empty: the language model is not installed
  std::string base_model;         // a hub id (org/name) or a folder holding the hub's files
};

// qnl-lm beside `self` (the service's executable), then /usr/libexec/quenloft/qnl-lm; empty
// when neither exists.
std::filesystem::path find_lm_program(const std::filesystem::path& self);

// A base model ready on disk.
struct BaseModel {
  std::string id;  // hub id, or the folder's name
  std::string revision;
  std::filesystem::path dir;
};

// Download progress of the base model: bytes of all its files.
using DownloadProgress = std::function<void(uint64_t bytes_done, uint64_t bytes_total)>;

// The base model of `setup`: a folder as is, an id through `qnl-lm fetch` (which downloads it
// once). Fails with one line saying why (no program, no network, refused by the hub, ...).
Result<BaseModel> ensure_base_model(const LmSetup& setup, const DownloadProgress& progress,
                                    const std::atomic<bool>& cancel);

// The sha256 of the base model's weights (model.safetensors), hex; "" when unreadable.
std::string weights_sha256(const std::filesystem::path& dir);

// LoRA settings and how long a run may train.
struct LoraSettings {
  int rank = 8;
  double alpha = 16.0;
  double dropout = 0.05;
  double learning_rate = 2e-4;
  int batch = 8;
  int seq_len = 128;
  int epochs = 1;
  int time_budget_seconds = 600;
  int eval_every = 10;
  uint64_t seed = 0;
};

// Progress of a LoRA training: the start (its real step count), each step, and the end.
struct LmTraining {
  enum class Kind { start, step, done } kind = Kind::step;
  size_t step = 0;
  size_t steps = 0;
  double train_loss = 0.0;
  std::optional<double> val_loss;
  double seconds_left = 0.0;
  double step_seconds = 0.0;  // measured time of the last step
  bool stopped = false;
};

// Trains an adapter on `examples` into `out` with `qnl-lm train`. `on_event` sees every
// progress line; `stop` turning true stops the child at a step boundary (SIGTERM), after
// which this fails with "stopped". Other failures carry the child's own one-line reason.
Status train_adapter(const LmSetup& setup, const BaseModel& base, std::span<const Example> examples,
                     const LoraSettings& settings, const std::filesystem::path& out,
                     const std::function<void(const LmTraining&)>& on_event,
                     const std::atomic<bool>& stop);

// One turn of a chat prompt.
struct ChatTurn {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// Options of one reply.
struct LmReplyOptions {
  int max_new = 64;
  double temperature = 0.7;
  double top_p = 0.9;
  double repetition_penalty = 1.1;
  uint64_t seed = 0;
  int end_after = 0;  // tokens after which the reply ends with its sentence; 0 = no such end
};

// A whole reply and how it ended: the model's end of turn, a sentence after `end_after`
// tokens, or the `max_new` cap (the last sentence may then be cut off).
struct LmReply {
  enum class Ended { turn, sentence, length };
  std::string text;
  Ended ended = Ended::turn;
};

// A candidate reply from `LmServer::candidates`: its text, whether the language model drew it
// (or it was given), how it ended, and its log-probabilities (nats, over `tokens` tokens)
// after the conversation and after the prior one.
struct LmCandidate {
  std::string text;
  bool sampled = false;
  LmReply::Ended ended = LmReply::Ended::turn;
  size_t tokens = 0;
  double logprob = 0.0;
  double prior_logprob = 0.0;
};

// A long-lived `qnl-lm serve` child holding one base model and adapter: loaded once, answering
// one request at a time; ended when this is destroyed.
class LmServer {
 public:
  static Result<std::shared_ptr<LmServer>> start(const LmSetup& setup,
                                                 const std::filesystem::path& base_dir,
                                                 const std::filesystem::path& adapter_dir);
  // Streams a reply to `turns`: `on_piece` gets each decoded piece and may return false to
  // stop reading it. Returns the whole reply; one-line errors when the child fails.
  Result<LmReply> reply(const std::vector<ChatTurn>& turns, const LmReplyOptions& options,
                        const std::function<bool(std::string_view piece)>& on_piece);
  // `samples` replies to `turns` drawn together, and the `given` texts, each scored after
  // `turns` and after `prior`.
  Result<std::vector<LmCandidate>> candidates(const std::vector<ChatTurn>& turns,
                                              const std::vector<ChatTurn>& prior,
                                              const std::vector<std::string>& given, int samples,
                                              const LmReplyOptions& options);

 private:
  // The error of a child that stopped answering, which is then let go.
  Error child_gone();

  std::mutex mutex_;
  std::unique_ptr<ChildProcess> child_;
  uint64_t next_id_ = 1;
};

// The chat turns of a reply to `situation` (empty for an opening line), laid out as in training.
std::vector<ChatTurn> reply_prompt(std::string_view situation);

// The prompt without a message to answer: what a reply's likelihood is measured against.
std::vector<ChatTurn> prior_prompt();

}  // namespace qnl::model
