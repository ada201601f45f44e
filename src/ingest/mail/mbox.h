// The mbox format: messages one after another, each opened by a "From " separator line,
// read a piece at a time so that a mailbox of any size needs memory for one message only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/environment.h"

namespace qnl {

// Called with each message's bytes (valid until the call returns); false stops the reading.
using MboxMessageHandler = std::function<bool(std::string_view message)>;

// Splits mbox bytes fed in pieces of any size into messages. A separator is a line beginning
// "From " that opens the input, follows an empty line, or reads as "From <sender> <date>"
// (a date ending in a four-digit year after a time): a writer that quoted nothing still leaves
// "From here on…" in a paragraph alone. Bytes before the first separator are no message. A
// message is the text between its separator and the next one, without the empty line that
// ends it; its lines that match ">+From " lose one ">" (mboxrd, which reads mboxo's quoting
// too). LF and CRLF line ends are both taken. A message longer than `max_message_bytes` is
// passed over whole.
class MboxSplitter {
 public:
  MboxSplitter(size_t max_message_bytes, MboxMessageHandler on_message)
      : max_message_bytes_(max_message_bytes), on_message_(std::move(on_message)) {}

  // Takes the next bytes and hands over each message they complete. False once the handler
  // asked to stop; later calls then do nothing.
  bool feed(std::string_view bytes);
  // Ends the input and hands over the last message. False when the handler asked to stop.
  bool finish();

 private:
  bool take_line(std::string_view line, bool too_long);
  bool end_message();
  void hold_partial(std::string_view piece);

  size_t max_message_bytes_;
  MboxMessageHandler on_message_;
  std::string partial_line_;  // the line the last piece ended inside, cut past the bound
  size_t partial_size_ = 0;   // its whole size
  std::string message_;
  bool in_message_ = false;
  bool oversized_ = false;
  bool first_line_ = true;
  bool previous_blank_ = false;
  size_t blank_tail_ = 0;  // bytes of the empty line message_ ends with, else 0
  bool stopped_ = false;
};

// Bytes read from the file per call.
inline constexpr size_t MBOX_READ_CHUNK = size_t{1} << 20;

// How reading one mbox file ended.
enum class MboxRead { complete, stopped, unreadable, read_error };

// Streams the mbox at `path` through `env` and an MboxSplitter, MBOX_READ_CHUNK bytes at a
// time. unreadable when it cannot be opened or is not a regular file; read_error when a read
// failed part-way (the messages before it were handed over, the one it cut was not); stopped
// when the handler asked.
MboxRead read_mbox_file(const std::string& path, size_t max_message_bytes,
                        const MboxMessageHandler& on_message,
                        const Environment& env = system_environment());

}  // namespace qnl
