// The eval page's data: the prompts shown to a user (the situation and the model's response
// as shown) and the user's verdicts on them. Judgments outlive retraining: they teach every
// later model of the user what to avoid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace qnl::backend {

// One prompt as it was shown: `id` is what the page sends back as promptId.
struct EvalPrompt {
  int64_t id = 0;
  std::string job_id;  // the run that trained the model that answered
  std::string situation;
  std::string response;
};

// A verdict on a shown prompt, with the prompt it judged.
struct EvalJudgment {
  EvalPrompt prompt;
  std::string verdict;  // "accept", "reject" or "edit"
  std::optional<std::string> reason;
  std::string created_at;
  std::optional<std::string> edited;  // the user's own version of the response, for "edit"
};

class EvalStore {
 public:
  explicit EvalStore(ConnectionPool& pool) : pool_(pool) {}

  // Creates the tables on first use (the "eval" component's migrations).
  Status migrate();

  // Records the prompts shown to `user`, filling in their ids: never one given out before, even
  // when that prompt has since been deleted.
  Status record_prompts(std::string_view user, std::vector<EvalPrompt>& prompts);

  // The prompt `id` of `user`, or nullopt when the user was never shown it or its run is no
  // longer stored.
  Result<std::optional<EvalPrompt>> prompt(std::string_view user, int64_t id);

  // Stores one verdict, with the user's version of the response when they edited it.
  Status add_judgment(std::string_view user, int64_t prompt_id, std::string_view verdict,
                      const std::optional<std::string>& reason,
                      const std::optional<std::string>& edited = std::nullopt);

  // Every verdict of `user` on a prompt of a stored run, oldest first.
  Result<std::vector<EvalJudgment>> judgments(std::string_view user);

 private:
  ConnectionPool& pool_;
};

}  // namespace qnl::backend
