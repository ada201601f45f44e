// The chat route's side of the kept conversation: one turn (the user's message, then the
// model's reply as it streams) and the history the chat page shows again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runs/service_context.h"

namespace qnl::backend {

// Messages the history answer holds at most, newest kept.
inline constexpr int64_t kChatHistoryLimit = 500;

// One exchange of the chat: the user's message is stored when the turn begins, the reply when
// its stream ends (or the turn goes), cut when the stream did not finish.
class ChatTurn {
 public:
  // Stores `user`'s message sent to the model of run `job_id`, between the user's deletions.
  // A failure to store is logged and the chat goes on: the reply matters more than its record.
  static std::shared_ptr<ChatTurn> begin(ServiceContext& service, std::string user,
                                         std::string job_id, std::string_view text);

  ChatTurn(const ChatTurn&) = delete;
  ChatTurn& operator=(const ChatTurn&) = delete;
  // Stores the reply as end_stream() does when nothing stored it yet.
  ~ChatTurn();

  // Reads bytes of the reply's event stream as sent ("data: {json}" events whose "text-delta"
  // ones carry the text, ending with "data: [DONE]"), in pieces of any size.
  void feed(std::string_view stream_bytes);

  // Stores the reply so far, cut unless the stream said it was done. Later calls do nothing.
  void end_stream();

 private:
  // Stores the reply so far unless empty; `finished` false marks it cut. Later calls do
  // nothing.
  void end(bool finished);
  // Takes one complete event of the stream (without its blank line).
  void take_event(std::string_view event);

  ChatTurn(ServiceContext& service, std::string user, std::string job_id)
      : service_(service), user_(std::move(user)), job_id_(std::move(job_id)) {}

  ServiceContext& service_;
  const std::string user_;
  const std::string job_id_;
  std::mutex mutex_;
  std::string pending_;  // stream bytes after the last complete event
  std::string reply_;
  bool done_ = false;  // the stream's last event was sent
  bool ended_ = false;
};

// The stored conversation of `user` as the history route answers it:
// {"messages": [{"id", "role", "text", "created_at", "job_id", "cut", "model_trained_at"}, …]},
// oldest first; "model_trained_at" is when the run that trained the model finished.
Result<nlohmann::ordered_json> chat_history_json(ServiceContext& service, std::string_view user);

// The conversation as JSON lines, one message per line, for the export bundle.
Result<std::string> chat_history_jsonl(ServiceContext& service, std::string_view user);

}  // namespace qnl::backend
