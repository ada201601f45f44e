/*
 * Records one chat exchange in two parts. begin() stores the user's message, then feed() collects
 * the reply text from the streamed events, and the first of end_stream() or the destructor to run
 * stores what was gathered. The mutex guards the pending bytes, the reply and both flags, so
 * feeding and ending may come from different threads. The history functions below read the stored
 * messages back, as one JSON object or as JSON lines.
 */
#include "runs/chat_history.h"

#include <cstdio>

namespace qnl::backend {
namespace {

nlohmann::ordered_json message_json(const StoredChatMessage& message) {
  nlohmann::ordered_json out = {{"id", message.id},         {"role", message.role},
                                {"text", message.text},     {"created_at", message.created_at},
                                {"job_id", message.job_id}, {"cut", message.cut}};
  // A message with no training time gets an explicit null, so the key is present in each answer.
  out["model_trained_at"] = message.model_trained_at
                                ? nlohmann::ordered_json(*message.model_trained_at)
                                : nlohmann::ordered_json();
  return out;
}

void store(ServiceContext& service, const std::string& user, std::string_view role,
           std::string_view text, const std::string& job_id, bool cut) {
  // Between deletions: a deletion either removes this message or comes first and leaves the
  // run gone, so that nothing is stored.
  const auto held = service.user_locks.hold(user);
  if (auto added = service.chats->add(user, role, text, job_id, cut); !added) {
    std::fprintf(stderr, "qnl-backend: chat message not kept: %s\n", added.error().message.c_str());
  }
}

}  // namespace

std::shared_ptr<ChatTurn> ChatTurn::begin(ServiceContext& service, std::string user,
                                          std::string job_id, std::string_view text) {
  // Comes before the moves on the next line, which empty `user` and `job_id`.
  store(service, user, "user", text, job_id, false);
  return std::shared_ptr<ChatTurn>(new ChatTurn(service, std::move(user), std::move(job_id)));
}

ChatTurn::~ChatTurn() { end_stream(); }

void ChatTurn::feed(std::string_view stream_bytes) {
  const std::lock_guard lock(mutex_);
  if (ended_) return;
  pending_ += stream_bytes;
  size_t start = 0;
  // With "data: A\n\ndata: B" pending, `end` is 7, "data: A" is taken and `start` becomes 9;
  // "data: B" stays for the next call. The bytes are erased only after the loop because the views
  // passed on point into `pending_`.
  for (size_t end; (end = pending_.find("\n\n", start)) != std::string::npos; start = end + 2) {
    take_event(std::string_view(pending_).substr(start, end - start));
  }
  pending_.erase(0, start);
}

// Called by feed() with the mutex held, so it must not lock it again.
void ChatTurn::take_event(std::string_view event) {
  constexpr std::string_view kData = "data: ";
  if (!event.starts_with(kData)) return;
  const std::string_view payload = event.substr(kData.size());
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse yields a discarded value, which is not an object, so it is skipped
  // here too.
  if (!value.is_object()) return;
  const auto type = value.value("type", std::string());
  if (type == "text-delta") {
    const auto delta = value.find("delta");
    if (delta != value.end() && delta->is_string()) reply_ += delta->get<std::string>();
  }
}

void ChatTurn::end_stream() {
  bool done = false;
  {
    const std::lock_guard lock(mutex_);
    // The lock ends with this block because end() takes the same mutex, which is not recursive.
    done = done_;
  }
  end(done);
}

void ChatTurn::end(bool finished) {
  std::string reply;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    // Set under the lock before storing, so a second caller returns early and the slow store runs
    // unlocked.
    ended_ = true;
    reply = std::move(reply_);
  }
  // A reply without a word (cut before it, or none produced) leaves nothing to show.
  if (reply.empty()) return;
  store(service_, user_, "assistant", reply, job_id_, !finished);
}

Result<nlohmann::ordered_json> chat_history_json(ServiceContext& service, std::string_view user) {
  auto messages = service.chats->history(user, kChatHistoryLimit);
  if (!messages) return std::move(messages).error();
  auto list = nlohmann::ordered_json::array();
  for (const auto& message : *messages) list.push_back(message_json(message));
  return nlohmann::ordered_json{{"messages", std::move(list)}};
}

Result<std::string> chat_history_jsonl(ServiceContext& service, std::string_view user) {
  auto messages = service.chats->history(user, INT64_MAX);
  if (!messages) return std::move(messages).error();
  std::string out;
  for (const auto& message : *messages) {
    // Invalid UTF-8 is replaced; the default handler would throw and lose the whole export.
    out += message_json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

}  // namespace qnl::backend
