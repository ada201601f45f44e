// WhatsApp's "Export chat" text: message header lines, the file's day/month order, and the
// messages, joined over several lines with media and system lines left out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/chats/local_time.h"

namespace qnl {

// The start of one message line as WhatsApp writes it, before the date order is known:
// Android "31/12/2022, 22:15 - Name: text", iPhone "[31/12/2022, 22:15:03] Name: text".
struct WhatsAppHeader {
  std::array<unsigned, 3> fields{};  // the date's numbers in the order written
  std::array<unsigned, 3> digits{};  // how many digits each had
  unsigned hour = 0;                 // 0-23, am/pm already applied
  unsigned minute = 0;
  unsigned second = 0;
  std::string_view rest;  // after the header: "Name: text", or a system text
};

// Parses the header at the start of `line` (leading marks skipped): date fields of 1-2 digits
// (the year 2 or 4, or a 4-digit year first) split by '/', '.' or '-', an optional comma,
// "H:MM" or "H:MM:SS", then an optional am/pm ("pm", "PM", "p.m.", after a space, U+00A0 or
// U+202F), then " - " (Android) or the closing ']' (iPhone). nullopt for any other line.
std::optional<WhatsAppHeader> parse_whatsapp_header(std::string_view line);

// Which date field holds the day.
enum class DateOrder { day_first, month_first, year_first };

// Collects a file's headers to decide its date order: any first field above 12 means day
// first, else any second field above 12 month first, else day first (the order of most
// locales). A 4-digit first field means year first.
class DateOrderVote {
 public:
  void add(const WhatsAppHeader& header);
  DateOrder decide() const;

 private:
  unsigned max_first_ = 0;
  unsigned max_second_ = 0;
  bool year_first_ = false;
};

// The header's date and time in `order`; nullopt when that date does not exist.
std::optional<LocalDateTime> header_time(const WhatsAppHeader& header, DateOrder order);

// One message: who sent it, its text (marks removed, lines joined with "\n", trimmed) and its
// wall-clock time.
struct WhatsAppMessage {
  std::string sender;
  std::string text;
  LocalDateTime time;
};

// True when a sent text is WhatsApp's stand-in for media or one of its notices ("<Media
// omitted>", "image omitted", "<attached: …>", "This message was deleted", the end-to-end
// encryption notice, "X created group …"). `raw` is the text as written: iPhone exports mark
// every generated text with a leading U+200E.
bool is_generated_text(std::string_view raw, std::string_view text);

// Longest message text kept; continuation lines beyond it are dropped.
inline constexpr size_t WHATSAPP_MAX_MESSAGE_BYTES = size_t{1} << 20;

// Turns the lines of one export into messages, in order. Lines that are not headers continue
// the message before them; those before the first header and after a system line are
// dropped. Messages whose sender is missing (system lines), whose text is generated or blank,
// or whose date does not exist in `order` are left out. Ill-formed UTF-8 becomes U+FFFD.
class WhatsAppReader {
 public:
  using Emit = std::function<void(const WhatsAppMessage&)>;
  WhatsAppReader(DateOrder order, Emit emit) : order_(order), emit_(std::move(emit)) {}

  // One line without its line break (a trailing CR is dropped).
  void line(std::string_view line);
  // Emits the last message.
  void finish();

 private:
  void flush();

  DateOrder order_;
  Emit emit_;
  bool open_ = false;  // a message is being collected
  bool keep_ = false;  // …and it has a sender and a valid date
  WhatsAppMessage current_;
  std::string raw_;
};

// Calls `emit` with each line of `text`, split at LF (a trailing CR kept for the reader).
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& emit);

// The date order, then the messages, of a whole export held in memory.
void read_whatsapp_text(std::string_view text, const WhatsAppReader::Emit& emit);

}  // namespace qnl
