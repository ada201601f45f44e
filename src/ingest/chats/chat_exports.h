// The Chats source: exports the user picked (WhatsApp, Telegram, a Messages chat.db), read
// on this machine, summarised for the page and posted as items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/records.h"
#include "ingest/chats/chat_file.h"

namespace qnl {

// The report "source" and "source_id" of ingest_chat_exports, and the batch source id of
// WhatsApp and Telegram items.
inline constexpr std::string_view kChatsSourceName = "chats";

// One sender of a chat and how many of its messages are theirs.
struct ChatParticipant {
  std::string name;
  uint64_t messages = 0;
  friend bool operator==(const ChatParticipant&, const ChatParticipant&) = default;
};

// One chat of an export: the messages ingest would send, by sender, most first.
struct ChatSummary {
  std::string name;
  uint64_t messages = 0;
  std::vector<ChatParticipant> participants;  // for chat.db, the others only
  std::optional<uint64_t> user_messages;      // chat.db: the messages it marks as the user's
};

// What inspect_chat_exports says of one file.
struct ChatFileSummary {
  std::string path;
  std::optional<ChatFileFormat> format;  // nullopt when it is none of the formats
  std::vector<ChatSummary> chats;
  std::optional<std::string> error;  // one line, the file name first
};

// Reads the file at `path` and summarises its chats; a failure is the summary's error.
ChatFileSummary inspect_chat_file(const std::string& path,
                                  const Environment& env = system_environment());

// {"path","format","chats":[{"name","messages","participants":[{"name","messages"}],
// "user_messages"}],"error"}; format, user_messages and error null when absent.
OrderedJson to_json(const ChatFileSummary& summary);

// {"files":[…]}, one summary per path in order. Never fails: errors are per file.
Result<OrderedJson> inspect_chat_exports(const std::vector<std::string>& paths,
                                         const Environment& env = system_environment());

// Reads every picked export and posts its items to the backend in batches of bounded size
// (WhatsApp and Telegram under their own kinds with source id "chats"; a chat.db as the
// Messages source posts it, kind "imessage"), `me` deciding is_user where the file does not
// say. Every file's format is checked before anything is posted: the first that is none
// fails the call with read_error. Then the first read or post failure ends it; what was
// posted stays, and posting again replaces it (the items' ids are stable). Reports
// {"chats","chats",items posted}.
Result<IngestReport> ingest_chat_exports(std::string_view user_id,
                                         const std::vector<std::string>& paths, std::string_view me,
                                         const RequestLimits& limits = {},
                                         const Environment& env = system_environment());

}  // namespace qnl
