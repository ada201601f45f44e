// The items of one WhatsApp or Telegram export, as the backend receives them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/source_item.h"
#include "ingest/chats/chat_file.h"

namespace qnl {

// The chat's name a WhatsApp export's file name gives ("WhatsApp Chat with Bob.txt",
// "WhatsApp Chat - Bob.zip" → "Bob"); empty when the name says none.
std::string whatsapp_chat_name(const std::string& path);

// Reads the WhatsApp or Telegram export at `path` and calls `emit` with each message as an
// item: source type and batch kind "whatsapp" or "telegram", one thread per chat
// ("whatsapp:" + chat name, "telegram:" + chat id), the sender as author, is_user when the
// sender is `me`, metadata "chat_name" (and "timezone", the machine's zone, where wall-clock
// times were read in it: every WhatsApp item, a Telegram one without "date_unixtime"). WhatsApp ids
// are stable over re-exports of a chat: a hash of the chat, time, sender and place among the
// messages of that same time. Errors as for_each_export_line and read_telegram_export say, with the
// file name first; a WhatsApp file whose first line is no message header is not_a_chat_export.
Status for_each_chat_item(const std::string& path, ChatFileFormat format, std::string_view me,
                          const std::function<void(const SourceItem&)>& emit);

}  // namespace qnl
