// Any bytes as a WhatsApp export: header lines, the date order and the joined messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/civil_time.h"
#include "common/unicode_text.h"
#include "ingest/chats/whatsapp_export.h"

namespace {

// Aborts in every build, whereas assert would vanish under NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

using namespace qnl;

// Runs the header parser on each line alone first, then the whole reader, so a broken header rule
// shows up apart from message joining.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for_each_line(text, [](std::string_view line) {
    if (const auto header = parse_whatsapp_header(line)) {
      // The rest is a tail of the line.
      check(header->rest.data() >= line.data() &&
            header->rest.data() + header->rest.size() == line.data() + line.size());
      check(header->hour < 24 && header->minute < 60 && header->second < 60);
      // A date such as 13/02 is valid in one order only, so an empty header_time passes and just a
      // returned date is checked.
      for (DateOrder order : {DateOrder::day_first, DateOrder::month_first}) {
        if (const auto time = header_time(*header, order)) {
          check(time->month >= 1 && time->month <= 12 && time->day >= 1 &&
                time->day <= days_in_month(time->year, time->month));
        }
      }
    }
  });
  read_whatsapp_text(text, [](const WhatsAppMessage& message) {
    check(!message.sender.empty() && is_valid_utf8(message.sender));
    check(!message.text.empty() && is_valid_utf8(message.text));
    check(message.text.size() <= 3 * WHATSAPP_MAX_MESSAGE_BYTES);  // U+FFFD is 3 bytes
    // These bytes are U+200E, the invisible left-to-right mark.
    check(message.text.find("\xE2\x80\x8E") == std::string::npos);
    // Trimming only cuts at the ends, so an equal size means nothing was left to trim.
    check(trim_unicode_white_space(message.text).size() == message.text.size());
  });
  return 0;
}
