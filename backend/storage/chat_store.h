// The chat page's conversation, kept per user: each message with the model (the run that
// trained it) it was sent to or came from. Messages of a run go when the run is erased.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace qnl::backend {

// One stored message. `role` is "user" or "assistant"; `cut` marks a reply whose stream ended
// before the model finished it (stored as far as it went).
struct StoredChatMessage {
  int64_t id = 0;
  std::string role;
  std::string text;
  std::string job_id;
  std::string created_at;
  bool cut = false;
  std::optional<std::string> model_trained_at;  // when run `job_id` finished, if it has
};

class ChatStore {
 public:
  explicit ChatStore(ConnectionPool& pool) : pool_(pool) {}

  // Creates the table on first use (the "chat" component's migrations).
  Status migrate();

  // Stores one message of `user` answered by or sent to the model of run `job_id`, only while
  // that run is stored (a deletion that came first leaves nothing behind); true when stored.
  Result<bool> add(std::string_view user, std::string_view role, std::string_view text,
                   std::string_view job_id, bool cut);

  // The newest `limit` messages of `user`, oldest first.
  Result<std::vector<StoredChatMessage>> history(std::string_view user, int64_t limit);

  // How many messages of `user` are stored.
  Result<int64_t> count(std::string_view user);

 private:
  ConnectionPool& pool_;
};

}  // namespace qnl::backend
