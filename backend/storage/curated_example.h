// A curated training example: the situation (earlier turns of the conversation) and the
// user's own reply to it. This is what the model learns from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qnl::backend {

// One earlier turn of the conversation an example answers.
struct ContextTurn {
  std::string text;
  bool is_user = false;               // an earlier message of the user's own
  std::optional<std::string> author;  // the other person's handle or address, when known
  std::optional<int64_t> time_ms;
};

struct CuratedExample {
  std::string kind;                      // the batch kind the reply came from
  std::optional<std::string> thread_id;  // the conversation, for messages
  std::vector<ContextTurn> context;      // oldest first; empty for standalone writing
  std::string completion;                // the user's words
  std::vector<int64_t> item_ids;         // the stored items the completion came from
  std::optional<int64_t> time_ms;        // when the user wrote it
};

}  // namespace qnl::backend
