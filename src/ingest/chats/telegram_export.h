// Telegram Desktop's machine-readable export (result.json): one chat, or the whole account
// with its chats under "chats" (and "left_chats"), read a chat at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl {

// One message as the export writes it, reduced to what the items need.
struct TelegramMessage {
  int64_t id = 0;
  std::string from;                  // the sender's name, else their "from_id"
  std::string text;                  // the text pieces joined, trimmed
  std::optional<int64_t> unix_time;  // "date_unixtime"
  std::string date;                  // "date", local ISO ("2023-01-05T10:15:00")
};

// A chat and messages of it that carry text and a sender, in file order: service messages,
// forwarded ones and those without text are left out.
struct TelegramChat {
  std::string name;  // "Saved Messages" for the user's own chat, which has no name
  std::string type;
  std::string id;  // the chat's id, as text
  std::vector<TelegramMessage> messages;
};

// Reads the export from `file` (or from `bytes`), calling `emit` with each chat's messages
// as they are read: in pieces of at most 1000 when the chat's id comes before its messages
// (as Telegram writes it), else once when the chat ends. Only a piece is held at a time. read_error
// "not a Telegram export" when the JSON is neither a chat nor an account export, "malformed JSON at
// byte N" when it does not parse.
Status read_telegram_export(std::FILE* file, const std::function<void(TelegramChat&&)>& emit);
Status read_telegram_export(std::string_view bytes,
                            const std::function<void(TelegramChat&&)>& emit);

// Ok when the JSON in `file` is a Telegram export, read only until its layout shows (a chat's
// "messages" or the account's chat list). Errors as read_telegram_export.
Status check_telegram_export(std::FILE* file);

}  // namespace qnl
