// Opening a picked chat export: which format its bytes are, and its text read in pieces.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl {

// The formats a picked file can be, told by content.
enum class ChatFileFormat { whatsapp_text, whatsapp_zip, telegram, chat_db };

// The name the answers give a format: "whatsapp", "telegram" or "imessage".
std::string_view format_name(ChatFileFormat format);

// The error text for a file that is none of the formats, with its file name first.
std::string not_a_chat_export(const std::string& path);

// The last component of `path`.
std::string file_name_of(const std::string& path);

// Tells the format from the file's content: a SQLite file with the Messages tables (looked
// at read-only, never written); a zip whose chat text begins
// with a WhatsApp message header; JSON laid out as a Telegram export (read until that shows);
// or a WhatsApp message header on the first non-blank line. read_error "NAME: reason" when
// the file cannot be opened, is not a regular file or is malformed JSON, and
// not_a_chat_export otherwise.
Result<ChatFileFormat> detect_chat_file(const std::string& path);

// Calls `line` with each line of an export's text, read in pieces so that only one line is
// held (lines over WHATSAPP_MAX_MESSAGE_BYTES are cut there). For a zip, the text is its
// "_chat.txt", else its one ".txt" entry at the top. read_error "NAME: reason" when it cannot
// be read, not_a_chat_export for a zip without a chat text.
Status for_each_export_line(const std::string& path, ChatFileFormat format,
                            const std::function<void(std::string_view)>& line);

// The open file behind a Telegram export, closed with the handle.
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// Opens a regular file for reading; read_error "NAME: reason" otherwise. Never blocks on a
// FIFO.
Result<FileHandle> open_export_file(const std::string& path);

}  // namespace qnl
