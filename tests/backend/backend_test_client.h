// Helpers for tests that talk to a running qnl-backend: JSON requests and event streams.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qnl::testing {

// One server-sent message as a client sees it.
struct SseMessage {
  std::optional<std::string> id;
  std::string data;
};

// Splits an event-stream body into its messages (comments and retry fields dropped).
inline std::vector<SseMessage> parse_sse(const std::string& body) {
  std::vector<SseMessage> messages;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\n\n", start);
    if (end == std::string::npos) end = body.size();
    SseMessage message;
    bool has_data = false;
    size_t line_start = start;
    while (line_start < end) {
      size_t line_end = body.find('\n', line_start);
      if (line_end == std::string::npos || line_end > end) line_end = end;
      const std::string line = body.substr(line_start, line_end - line_start);
      if (line.rfind("id: ", 0) == 0) message.id = line.substr(4);
      if (line.rfind("data: ", 0) == 0) {
        if (has_data) message.data += "\n";
        message.data += line.substr(6);
        has_data = true;
      }
      line_start = line_end + 1;
    }
    if (has_data) messages.push_back(std::move(message));
    start = end + 2;
  }
  return messages;
}

// Reads a run's whole event stream (it ends after "[DONE]"), optionally resuming.
inline std::vector<SseMessage> read_events(
    httplib::Client& client, const std::string& user, const std::string& job,
    const std::optional<std::string>& last_event_id = std::nullopt) {
  httplib::Headers headers;
  if (last_event_id) headers.emplace("Last-Event-ID", *last_event_id);
  std::string body;
  auto res = client.Get("/v1/users/" + user + "/runs/" + job + "/events", headers,
                        [&](const char* data, size_t size) {
                          body.append(data, size);
                          return true;
                        });
  if (!res || res->status != 200) return {};
  return parse_sse(body);
}

// The JSON body of an answer, or null when it is not JSON.
inline nlohmann::json json_of(const httplib::Result& res) {
  if (!res) return nullptr;
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// POST /v1/users/{user}/chat with one user message `text`, as the chat page sends it.
inline httplib::Result post_chat(httplib::Client& client, const std::string& user,
                                 const std::string& text) {
  const nlohmann::json body = {
      {"id", "chat0123456789ab"},
      {"messages",
       {{{"id", "m1"}, {"role", "user"}, {"parts", {{{"type", "text"}, {"text", text}}}}}}},
      {"trigger", "submit-message"}};
  return client.Post("/v1/users/" + user + "/chat", body.dump(), "application/json");
}

// The text of the chat reply to `text` (its deltas joined); empty when the request failed.
inline std::string chat_reply(httplib::Client& client, const std::string& user,
                              const std::string& text) {
  auto res = post_chat(client, user, text);
  std::string reply;
  if (!res || res->status != 200) return reply;
  for (const auto& message : parse_sse(res->body)) {
    if (message.data == "[DONE]") continue;
    const auto chunk = nlohmann::json::parse(message.data);
    if (chunk["type"] == "text-delta") reply += chunk["delta"].get<std::string>();
  }
  return reply;
}

}  // namespace qnl::testing
