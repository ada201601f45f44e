/*
 * Turns the text of a WhatsApp chat export into messages in two passes. The first parses the
 * header lines and lets DateOrderVote settle whether day or month comes first; the second feeds
 * each line to WhatsAppReader, which opens a message at a header and appends the other lines to
 * it. A message is cleaned, filtered and emitted only when the next header or finish() flushes it,
 * so finish() has to follow the last line.
 */
#include "ingest/chats/whatsapp_export.h"

#include <array>

#include "common/civil_time.h"
#include "common/unicode_text.h"
#include "ingest/chats/chat_marks.h"

namespace qnl {
namespace {

// A cursor over a header: the small grammar of WhatsApp's date and time prefix.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::string_view rest() const { return text_; }
  bool at(char c) const { return !text_.empty() && text_.front() == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool eat(std::string_view prefix) {
    if (!text_.starts_with(prefix)) return false;
    text_.remove_prefix(prefix.size());
    return true;
  }
  // Spaces, no-break spaces (U+00A0, U+202F) and marks; true when any was skipped.
  bool skip_space() {
    const size_t before = text_.size();
    while (true) {
      if (eat(' ') || eat("\xC2\xA0") || eat("\xE2\x80\xAF")) continue;
      if (const size_t mark = mark_length(text_)) {
        text_.remove_prefix(mark);
        continue;
      }
      break;
    }
    return text_.size() != before;
  }
  // 1 to `max_digits` decimal digits.
  bool number(unsigned& value, unsigned& digits, unsigned max_digits) {
    value = 0;
    digits = 0;
    while (!text_.empty() && text_.front() >= '0' && text_.front() <= '9') {
      // One digit too many fails the parse instead of being left for the next step: with a limit
      // of 2, "123" is refused, not read as 12. The limits used here also keep `value` far from
      // overflow.
      if (++digits > max_digits) return false;
      value = value * 10 + static_cast<unsigned>(text_.front() - '0');
      text_.remove_prefix(1);
    }
    return digits > 0;
  }
  // "am", "pm", "a.m.", "p. m." in any case; nullopt when none follows.
  std::optional<bool> meridiem() {
    // Works on a copy, so that when no am/pm follows, the cursor still stands before the space
    // that parse_whatsapp_header requires ahead of the dash.
    Cursor probe = *this;
    probe.skip_space();
    if (probe.text_.empty()) return std::nullopt;
    // Setting bit 0x20 lowers an ASCII letter, so "PM" and "pm" take the same path.
    const char first = static_cast<char>(probe.text_.front() | 0x20);
    if (first != 'a' && first != 'p') return std::nullopt;
    probe.text_.remove_prefix(1);
    probe.eat('.');
    probe.skip_space();
    if (probe.text_.empty() || (probe.text_.front() | 0x20) != 'm') return std::nullopt;
    probe.text_.remove_prefix(1);
    probe.eat('.');
    *this = probe;
    return first == 'p';
  }

 private:
  std::string_view text_;
};

bool parse_time(Cursor& cursor, WhatsAppHeader& header) {
  unsigned digits = 0;
  if (!cursor.number(header.hour, digits, 2) || !cursor.eat(':')) return false;
  if (!cursor.number(header.minute, digits, 2) || digits != 2 || header.minute > 59) return false;
  if (cursor.eat(':')) {
    if (!cursor.number(header.second, digits, 2) || digits != 2 || header.second > 59) return false;
  }
  if (const std::optional<bool> pm = cursor.meridiem()) {
    if (header.hour < 1 || header.hour > 12) return false;
    // The remainder turns 12 into 0 before the half day is added: 12 am gives 0, 12 pm gives 12
    // and 3 pm gives 15.
    header.hour = header.hour % 12 + (*pm ? 12 : 0);
  } else if (header.hour > 23) {
    return false;
  }
  return true;
}

// Stores the three numbers in the order written, since one line cannot always tell day from month.
// "31/12/2022" gives fields 31, 12, 2022 and digits 2, 2, 4.
bool parse_date(Cursor& cursor, WhatsAppHeader& header) {
  if (!cursor.number(header.fields[0], header.digits[0], 4)) return false;
  char separator = 0;
  for (char c : {'/', '.', '-'}) {
    if (cursor.at(c)) separator = c;
  }
  if (separator == 0) return false;
  for (size_t i = 1; i < 3; ++i) {
    // The separator found after the first number must come again, so "31/12.22" is no date.
    if (!cursor.eat(separator)) return false;
    cursor.skip_space();  // "31. 12. 22" in some locales
    if (!cursor.number(header.fields[i], header.digits[i], 4)) return false;
  }
  cursor.eat('.');  // a trailing dot after the year ("31.12.22.")
  const bool year_first = header.digits[0] == 4;
  const unsigned year_digits = year_first ? header.digits[0] : header.digits[2];
  if (year_digits != 2 && year_digits != 4) return false;
  // Checks the two fields that are not the year. Either may still be the day, so both may go up to
  // 31; header_time makes the exact check once the order is known.
  for (size_t i = year_first ? 1 : 0; i < (year_first ? 3u : 2u); ++i) {
    if (header.digits[i] > 2 || header.fields[i] == 0 || header.fields[i] > 31) return false;
  }
  return true;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (text == value) return true;
  }
  return false;
}

// The text with a trailing edit note removed.
std::string_view without_edit_note(std::string_view text) {
  constexpr std::string_view kEdited = "<This message was edited>";
  if (text.ends_with(kEdited)) text.remove_suffix(kEdited.size());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<WhatsAppHeader> parse_whatsapp_header(std::string_view line) {
  WhatsAppHeader header;
  Cursor cursor(skip_marks(line));
  const bool bracketed = cursor.eat('[');
  if (!parse_date(cursor, header)) return std::nullopt;
  cursor.eat(',');
  if (!cursor.skip_space()) return std::nullopt;
  if (!parse_time(cursor, header)) return std::nullopt;
  if (bracketed) {
    if (!cursor.eat(']')) return std::nullopt;
    if (!cursor.skip_space()) return std::nullopt;
  } else {
    // An am/pm test that found nothing did not move the cursor, so the gap before the dash is
    // still there to be read.
    if (!cursor.skip_space()) return std::nullopt;
    // A hyphen, or the en dash some versions write.
    if (!cursor.eat('-') && !cursor.eat("\xE2\x80\x93")) return std::nullopt;
    if (!cursor.skip_space()) return std::nullopt;
  }
  // A view into the caller's line, so the header must not be used after that buffer is gone.
  header.rest = cursor.rest();
  return header;
}

void DateOrderVote::add(const WhatsAppHeader& header) {
  // Such a header shows its own order and leaves the maxima alone, so it cannot sway the choice
  // for headers with the year last.
  if (header.digits[0] == 4) {
    year_first_ = true;
    return;
  }
  max_first_ = std::max(max_first_, header.fields[0]);
  max_second_ = std::max(max_second_, header.fields[1]);
}

DateOrder DateOrderVote::decide() const {
  // With "12/31/22" in the file the maxima are at least 12 and 31: if no first field exceeds 12,
  // the second test picks month first.
  if (max_first_ > 12) return DateOrder::day_first;
  if (max_second_ > 12) return DateOrder::month_first;
  // parse_date refuses a zero day or month, so a maximum of 0 means that no header with the year
  // last was added.
  if (year_first_ && max_first_ == 0) return DateOrder::year_first;
  return DateOrder::day_first;
}

std::optional<LocalDateTime> header_time(const WhatsAppHeader& header, DateOrder order) {
  LocalDateTime time;
  unsigned year = 0;
  unsigned year_digits = 0;
  // Four leading digits settle the layout whatever `order` says, so a file that mixes both forms
  // is still read.
  if (header.digits[0] == 4) {
    year = header.fields[0];
    year_digits = 4;
    time.month = header.fields[1];
    time.day = header.fields[2];
  } else {
    // The year is last here, so a year_first order says nothing about day and month; day first is
    // the fallback.
    if (order == DateOrder::year_first) order = DateOrder::day_first;
    year = header.fields[2];
    year_digits = header.digits[2];
    // "03/04/22" becomes 3 April under day_first and 4 March under month_first.
    time.day = header.fields[order == DateOrder::day_first ? 0 : 1];
    time.month = header.fields[order == DateOrder::day_first ? 1 : 0];
  }
  // Two digits count from 2000, so 22 is 2022.
  time.year = year_digits == 2 ? 2000 + year : year;
  if (time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > days_in_month(time.year, time.month)) {
    return std::nullopt;
  }
  time.hour = header.hour;
  time.minute = header.minute;
  time.second = header.second;
  return time;
}

bool is_generated_text(std::string_view raw, std::string_view text) {
  // iPhone marks what WhatsApp wrote itself; a person's message never starts with U+200E.
  if (raw.starts_with("\xE2\x80\x8E")) return true;
  // Compared as a whole, so a longer message that merely quotes one of these is not caught by this
  // list.
  if (equals_any(text, {"<Media omitted>",
                        "<Medien ausgelassen>",
                        "<Multimedia omitido>",
                        "<Médias omis>",
                        "null",
                        "This message was deleted",
                        "This message was deleted.",
                        "You deleted this message",
                        "You deleted this message.",
                        "Missed voice call",
                        "Missed video call",
                        "Waiting for this message",
                        "Waiting for this message. This may take a while.",
                        "image omitted",
                        "video omitted",
                        "audio omitted",
                        "sticker omitted",
                        "GIF omitted",
                        "document omitted",
                        "Contact card omitted"})) {
    return true;
  }
  if (text.starts_with("<attached: ") && text.ends_with(">") &&
      text.find('\n') == std::string_view::npos) {
    return true;
  }
  if (starts_with_any(text, {"Messages and calls are end-to-end encrypted",
                             "Messages to this group are now secured with end-to-end encryption",
                             "Messages you send to this chat and calls are now secured",
                             "Your security code with ", "You created group "})) {
    return true;
  }
  return text.find(" created group \"") != std::string_view::npos ||
         text.find(" created group \xE2\x80\x9C") != std::string_view::npos;
}

void WhatsAppReader::line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (const std::optional<WhatsAppHeader> header = parse_whatsapp_header(line)) {
    // The previous message must go out first, because the lines below overwrite the state it is
    // held in.
    flush();
    open_ = true;
    // Stays false until sender and date are both found. Each early return below thus leaves a
    // message that is open but not kept, and its continuation lines are dropped too.
    keep_ = false;
    raw_.clear();
    const std::optional<LocalDateTime> time = header_time(*header, order_);
    // A system line has no "Name: " before its text.
    const size_t colon = header->rest.find(": ");
    std::string_view sender = header->rest.substr(0, colon);
    std::string_view text;
    if (colon != std::string_view::npos) {
      // Split at the first ": ", so later colons stay in the text.
      text = header->rest.substr(colon + 2);
    } else if (header->rest.ends_with(':')) {
      // "Bob:" with nothing after it is a message with an empty first line; its text may follow on
      // the next lines.
      sender = header->rest.substr(0, header->rest.size() - 1);
    } else {
      return;
    }
    current_.sender = collapse_unicode_white_space(without_marks(replace_invalid_utf8(sender)));
    if (!time || current_.sender.empty()) return;
    keep_ = true;
    current_.time = *time;
    raw_.assign(text);
    return;
  }
  if (!open_ || !keep_) return;
  // The 1 is for the joining line break. A line that does not fit is skipped whole, never cut, and
  // a shorter one after it may still be added.
  if (raw_.size() + 1 + line.size() > WHATSAPP_MAX_MESSAGE_BYTES) return;
  raw_.push_back('\n');
  raw_.append(line);
}

void WhatsAppReader::finish() {
  flush();
  open_ = false;
}

void WhatsAppReader::flush() {
  if (!open_ || !keep_) return;
  // Cleared before emitting, so a second flush, as from a repeated finish(), does not send the
  // same message twice.
  keep_ = false;
  // `raw` keeps its marks because is_generated_text looks for the leading U+200E, which `text`
  // loses on the next line.
  const std::string raw = replace_invalid_utf8(raw_);
  std::string text = without_marks(raw);
  trim_unicode_white_space_in_place(text);
  // Android names a sent file on the first line and puts the caption below it.
  if (const size_t end = text.find('\n');
      std::string_view(text).substr(0, end).ends_with(" (file attached)")) {
    // "a.jpg (file attached)\nNice" leaves "Nice"; without a caption everything is erased and the
    // message is dropped as empty below.
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    trim_unicode_white_space_in_place(text);
  }
  // The view returned is a prefix of `text`, so shortening to its length removes just the note and
  // the blanks before it.
  text.resize(without_edit_note(text).size());
  trim_unicode_white_space_in_place(text);
  if (text.empty() || is_generated_text(raw, text)) return;
  current_.text = std::move(text);
  // Passed by reference to a member that the next message overwrites, so a receiver must copy what
  // it wants to keep.
  emit_(current_);
}

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& emit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    emit(text.substr(0, end));
    // Ends after a last line without a line break. A text that does end in one yields no extra
    // empty line: "a\n" gives just "a", while "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void read_whatsapp_text(std::string_view text, const WhatsAppReader::Emit& emit) {
  DateOrderVote vote;
  // Needs a full pass of its own: a date such as "03/04/22" is ambiguous until some line, perhaps
  // the last, shows a number above 12.
  for_each_line(text, [&vote](std::string_view line) {
    if (const auto header = parse_whatsapp_header(line)) vote.add(*header);
  });
  WhatsAppReader reader(vote.decide(), emit);
  for_each_line(text, [&reader](std::string_view line) { reader.line(line); });
  reader.finish();
}

}  // namespace qnl
