// Any bytes as Telegram's result.json: the streamed chats and their messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_text.h"
#include "ingest/chats/telegram_export.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

using namespace qnl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t messages = 0;
  const Status read = read_telegram_export(bytes, [&messages](TelegramChat&& chat) {
    check(is_valid_utf8(chat.name) && is_valid_utf8(chat.id));
    for (const TelegramMessage& message : chat.messages) {
      check(!message.from.empty() && is_valid_utf8(message.from));
      check(!message.text.empty() && is_valid_utf8(message.text));
      ++messages;
    }
  });
  if (!read) check(is_valid_utf8(read.error().message));
  // Every message is text taken from the input.
  check(messages <= size / 8 + 1);
  return 0;
}
