/*
 * Cuts a stream of mbox bytes into messages and passes each one to a handler that can end the
 * reading. The file reader feeds fixed-size chunks to the splitter, which rebuilds lines across
 * chunk edges and gives each whole line to take_line. That step either closes the current message
 * at a separator or appends the line to it. A refusal by the handler travels back through the
 * return values and is remembered. The splitter must be finished after the last chunk, because the
 * final message has no separator after it.
 */
#include "ingest/mail/mbox.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qnl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "h:mm" or "hh:mm", with ":ss" or not.
bool is_clock_time(std::string_view token) {
  // Only the shape is checked, not the range: "9:05" and "99:99" pass, while "123:45" fails
  // because its third character is not a colon.
  size_t i = 0;
  while (i < token.size() && i < 2 && is_digit(token[i])) ++i;
  if (i == 0 || i >= token.size() || token[i] != ':') return false;
  std::string_view rest = token.substr(i + 1);
  if (rest.size() != 2 && rest.size() != 5) return false;
  if (!is_digit(rest[0]) || !is_digit(rest[1])) return false;
  return rest.size() == 2 || (rest[2] == ':' && is_digit(rest[3]) && is_digit(rest[4]));
}

bool is_year(std::string_view token) {
  return token.size() == 4 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
         is_digit(token[3]);
}

// "From <sender> <date>" where the date holds a clock time and, after it, a four-digit year,
// as every writer's separator does ("From - Mon Jan 15 10:30:00 2024",
// "From ann@example.com Mon Jan 15 10:30:00 +0100 2024").
bool reads_as_separator(std::string_view line) {
  line.remove_prefix(5);  // "From "
  size_t pos = 0;
  const auto next_token = [&]() -> std::string_view {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
  };
  // The sender token is consumed here, so a sender that looks like a time cannot count as the
  // clock time.
  if (line.empty() || line.front() == ' ' || next_token().empty()) return false;
  bool timed = false;
  // In "- Mon Jan 15 10:30:00 +0100 2024" the time sets timed, "+0100" fails as a year with five
  // characters, and "2024" gives true. A year before the time is ignored.
  for (std::string_view token = next_token(); !token.empty(); token = next_token()) {
    if (!timed) {
      timed = is_clock_time(token);
    } else if (is_year(token)) {
      return true;
    }
  }
  return false;
}

// ">From ", ">>From " and so on: one ">" was added when the message was stored.
bool is_quoted_from(std::string_view line) {
  size_t quotes = 0;
  while (quotes < line.size() && line[quotes] == '>') ++quotes;
  return quotes > 0 && line.substr(quotes).starts_with("From ");
}

}  // namespace

bool MboxSplitter::take_line(std::string_view line, bool too_long) {
  std::string_view content = line;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  const bool blank = content.empty() && !too_long;
  const bool first = first_line_;
  first_line_ = false;
  // An overlong line may arrive cut, so its date is not examined; only its position can make it a
  // separator.
  if (content.starts_with("From ") &&
      (first || previous_blank_ || (!too_long && reads_as_separator(content)))) {
    // The old message is closed first because end_message clears in_message_, which the new one
    // then sets.
    if (!end_message()) return false;
    in_message_ = true;
    previous_blank_ = false;
    return true;
  }
  previous_blank_ = blank;
  if (!in_message_ || oversized_) return true;
  std::string_view kept = line;
  if (!too_long && is_quoted_from(content)) kept.remove_prefix(1);
  // message_ never exceeds the bound, so the subtraction cannot wrap. With a bound of 10 and 8
  // bytes held, a 3-byte line is too much.
  if (too_long || kept.size() > max_message_bytes_ - message_.size()) {
    oversized_ = true;
    message_.clear();
    return true;
  }
  message_.append(kept);
  // Only the latest line counts, so of two closing empty lines one stays in the message.
  blank_tail_ = blank ? kept.size() : 0;
  return true;
}

bool MboxSplitter::end_message() {
  const bool take = in_message_ && !oversized_;
  std::string_view message(message_);
  message.remove_suffix(blank_tail_);
  in_message_ = false;
  oversized_ = false;
  blank_tail_ = 0;
  bool go_on = true;
  if (take && !message.empty()) go_on = on_message_(message);
  message_.clear();
  if (!go_on) stopped_ = true;
  return go_on;
}

void MboxSplitter::hold_partial(std::string_view piece) {
  // Past the bound only the line's first bytes still count: whether it begins "From ".
  const size_t keep = std::max(max_message_bytes_ + 1, size_t{8});
  // Text past keep is dropped but still counted: with a bound of 100, a 250-byte line holds 101
  // bytes and partial_size_ reaches 250.
  const size_t room = keep - std::min(keep, partial_line_.size());
  partial_line_.append(piece.substr(0, std::min(room, piece.size())));
  partial_size_ += piece.size();
}

bool MboxSplitter::feed(std::string_view bytes) {
  if (stopped_) return false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const void* newline = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (newline == nullptr) {
      hold_partial(bytes.substr(pos));
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    bool go_on = true;
    if (partial_size_ == 0) {
      go_on = take_line(line, line.size() > max_message_bytes_);
    } else {
      hold_partial(line);
      go_on = take_line(partial_line_, partial_size_ > max_message_bytes_);
      partial_line_.clear();
      partial_size_ = 0;
    }
    if (!go_on) return false;
  }
  return true;
}

bool MboxSplitter::finish() {
  if (stopped_) return false;
  // A last line without a newline is still held here and must join the message before it is
  // closed.
  if (partial_size_ != 0) {
    const bool go_on = take_line(partial_line_, partial_size_ > max_message_bytes_);
    partial_line_.clear();
    partial_size_ = 0;
    if (!go_on) return false;
  }
  return end_message();
}

MboxRead read_mbox_file(const std::string& path, size_t max_message_bytes,
                        const MboxMessageHandler& on_message, const Environment& env) {
  const std::unique_ptr<FileStream> file = env.open_file(path);
  if (!file) return MboxRead::unreadable;
  MboxSplitter splitter(max_message_bytes, on_message);
  const auto buffer = std::make_unique<char[]>(MBOX_READ_CHUNK);
  while (true) {
    const std::optional<size_t> got = file->read(buffer.get(), MBOX_READ_CHUNK);
    if (!got) return MboxRead::read_error;
    if (*got == 0) break;
    if (!splitter.feed(std::string_view(buffer.get(), *got))) return MboxRead::stopped;
  }
  return splitter.finish() ? MboxRead::complete : MboxRead::stopped;
}

}  // namespace qnl
