#include "ingest/chats/chat_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.h"
#include "ingest/chats/chat_marks.h"
#include "ingest/chats/telegram_export.h"
#include "ingest/chats/whatsapp_export.h"
#include "ingest/imessage/chat_db_snapshot.h"

namespace qnl {
namespace {

constexpr size_t kSniffBytes = size_t{64} << 10;
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::string_view kZipMagic = "PK\x03\x04";

Error file_error(const std::string& path, std::string_view reason) {
  return Error::read_error(file_name_of(path) + ": " + std::string(reason));
}

Result<UniqueFd> open_regular(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return file_error(path, std::strerror(errno));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return file_error(path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return file_error(path, std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return file_error(path, "not a regular file");
  return fd;
}

// Reads up to `size` bytes; -1 on failure with errno set.
using ReadSome = std::function<long(char* buffer, size_t size)>;

// Calls `emit` with each line until it returns false.
using LineSink = std::function<bool(std::string_view)>;

// Splits what `read` gives into lines, holding at most one line.
Status split_lines(const ReadSome& read, const LineSink& emit) {
  std::array<char, size_t{64} << 10> chunk{};
  std::string pending;
  bool cut = false;  // the pending line passed the bound; the rest of it is dropped
  while (true) {
    const long got = read(chunk.data(), chunk.size());
    if (got < 0) return Error::read_error(std::strerror(errno));
    if (got == 0) break;
    std::string_view piece(chunk.data(), static_cast<size_t>(got));
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (!cut) {
        const size_t room = WHATSAPP_MAX_MESSAGE_BYTES - pending.size();
        pending.append(part.substr(0, room));
        cut = part.size() > room;
      }
      if (end == std::string_view::npos) break;
      if (!emit(pending)) return Ok{};
      pending.clear();
      cut = false;
      piece.remove_prefix(end + 1);
    }
  }
  if (!pending.empty()) emit(pending);
  return Ok{};
}

struct CloseZip {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseZipFile {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The index of the chat text in the archive: "_chat.txt" anywhere, else the only ".txt" at
// the top.
std::optional<zip_uint64_t> chat_entry(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::optional<zip_uint64_t> text;
  size_t texts = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    if (name == "_chat.txt" || name.ends_with("/_chat.txt")) return static_cast<zip_uint64_t>(i);
    if (name.size() > 4 && name.find('/') == std::string_view::npos &&
        (name.ends_with(".txt") || name.ends_with(".TXT"))) {
      text = static_cast<zip_uint64_t>(i);
      ++texts;
    }
  }
  if (texts == 1) return text;
  return std::nullopt;
}

// Reads the chat text of a zip through `emit`; not_a_chat_export without one.
Status zip_lines(const std::string& path, const LineSink& emit) {
  Result<UniqueFd> fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  int error_code = 0;
  std::unique_ptr<zip_t, CloseZip> archive(zip_fdopen(fd->get(), ZIP_RDONLY, &error_code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return file_error(path, "unreadable zip: " + text);
  }
  (void)fd->release();  // the archive owns the descriptor now
  const std::optional<zip_uint64_t> entry = chat_entry(archive.get());
  if (!entry) return Error::read_error(not_a_chat_export(path));
  std::unique_ptr<zip_file_t, CloseZipFile> file(zip_fopen_index(archive.get(), *entry, 0));
  if (!file) return file_error(path, std::string("unreadable zip: ") + zip_strerror(archive.get()));
  const ReadSome read = [&file](char* buffer, size_t size) -> long {
    const zip_int64_t got = zip_fread(file.get(), buffer, size);
    if (got < 0) errno = EIO;
    return static_cast<long>(got);
  };
  Status split = split_lines(read, emit);
  if (!split) return file_error(path, "unreadable zip: " + split.error().message);
  return Ok{};
}

bool starts_with_whatsapp_header(std::string_view text) {
  std::optional<bool> answer;
  for_each_line(text, [&answer](std::string_view line) {
    if (answer) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (skip_marks(line).find_first_not_of(" \t") == std::string_view::npos) return;
    answer = parse_whatsapp_header(line).has_value();
  });
  return answer.value_or(false);
}

}  // namespace

std::string_view format_name(ChatFileFormat format) {
  switch (format) {
    case ChatFileFormat::whatsapp_text:
    case ChatFileFormat::whatsapp_zip: return "whatsapp";
    case ChatFileFormat::telegram: return "telegram";
    case ChatFileFormat::chat_db: return "imessage";
  }
  return "";
}

std::string not_a_chat_export(const std::string& path) {
  return file_name_of(path) +
         ": not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a Messages "
         "chat.db)";
}

std::string file_name_of(const std::string& path) {
  std::string_view name(path);
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Whether the SQLite file has the Messages tables the reader joins. The picked file is only
// looked at (read-only, taken as unchanging, so no lock and no journal is touched); it is
// read through a snapshot later.
Status check_messages_schema(const std::string& path) {
  sqlite3* raw = nullptr;
  const std::string uri = read_only_uri(path) + "&immutable=1";
  const int opened =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) return file_error(path, db ? sqlite3_errmsg(db.get()) : "cannot open");
  constexpr std::string_view kTables =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('message', 'handle', 'chat', 'chat_message_join')";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), kTables.data(), static_cast<int>(kTables.size()), &statement,
                         nullptr) != SQLITE_OK) {
    return file_error(path, sqlite3_errmsg(db.get()));
  }
  const int step = sqlite3_step(statement);
  const int tables = step == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
  const std::string failure = step == SQLITE_ROW ? "" : sqlite3_errmsg(db.get());
  sqlite3_finalize(statement);
  if (step != SQLITE_ROW) return file_error(path, failure);
  // A database that reads but lacks the tables is some other program's.
  if (tables != 4) return Error::read_error(not_a_chat_export(path));
  return Ok{};
}

// Whether the zip holds a chat text that begins like one.
Status check_zip(const std::string& path) {
  std::string head;
  Status read = zip_lines(path, [&head](std::string_view line) {
    head.append(line).push_back('\n');
    return head.size() < kSniffBytes;
  });
  if (!read) return read;
  if (!starts_with_whatsapp_header(head)) return Error::read_error(not_a_chat_export(path));
  return Ok{};
}

Result<ChatFileFormat> detect_chat_file(const std::string& path) {
  Result<UniqueFd> fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  std::string head(kSniffBytes, '\0');
  size_t have = 0;
  while (have < head.size()) {
    const ssize_t got = read(fd->get(), head.data() + have, head.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return file_error(path, std::strerror(errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  head.resize(have);
  if (head.starts_with(kSqliteMagic)) {
    if (Status messages = check_messages_schema(path); !messages) {
      return std::move(messages).error();
    }
    return ChatFileFormat::chat_db;
  }
  if (head.starts_with(kZipMagic)) {
    if (Status chat = check_zip(path); !chat) return std::move(chat).error();
    return ChatFileFormat::whatsapp_zip;
  }
  std::string_view text = skip_marks(head);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') {
    Result<FileHandle> file = open_export_file(path);
    if (!file) return std::move(file).error();
    Status layout = check_telegram_export(file->get());
    if (!layout) {
      if (layout.error().message == "not a Telegram export") {
        return Error::read_error(not_a_chat_export(path));
      }
      return file_error(path, layout.error().message);
    }
    return ChatFileFormat::telegram;
  }
  if (starts_with_whatsapp_header(text)) return ChatFileFormat::whatsapp_text;
  return Error::read_error(not_a_chat_export(path));
}

Status for_each_export_line(const std::string& path, ChatFileFormat format,
                            const std::function<void(std::string_view)>& line) {
  const LineSink sink = [&line](std::string_view text) {
    line(text);
    return true;
  };
  if (format == ChatFileFormat::whatsapp_zip) return zip_lines(path, sink);
  Result<UniqueFd> fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  const int raw = fd->get();
  const ReadSome read = [raw](char* buffer, size_t size) -> long {
    while (true) {
      const ssize_t got = ::read(raw, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  };
  Status split = split_lines(read, sink);
  if (!split) return file_error(path, split.error().message);
  return Ok{};
}

Result<FileHandle> open_export_file(const std::string& path) {
  Result<UniqueFd> fd = open_regular(path);
  if (!fd) return std::move(fd).error();
  FileHandle file(fdopen(fd->get(), "rb"));
  if (!file) return file_error(path, std::strerror(errno));
  (void)fd->release();
  return file;
}

}  // namespace qnl
