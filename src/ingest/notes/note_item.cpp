#include "note_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend_client.h"
#include "civil_time.h"
#include "notes_walk.h"
#include "rtf_text.h"
#include "unicode_text.h"
#include "unique_fd.h"

namespace qnl {

namespace {

struct NoteFile {
  std::string text;
  std::optional<std::string> modified;  // RFC 3339, UTC
};

// Reads the whole file through one descriptor, so the bytes and the modification time come
// from the same file even if the path is replaced meanwhile.
std::optional<NoteFile> read_note_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from hanging the open; only regular files are read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The walk only collects files up to NOTE_MAX_BYTES; one that grew since then is refused
  // rather than read without bound.
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > NOTE_MAX_BYTES) return std::nullopt;

  NoteFile file;
  file.text.resize(static_cast<size_t>(info.st_size) + 1);
  size_t filled = 0;
  while (true) {
    if (filled == file.text.size()) {
      if (file.text.size() > NOTE_MAX_BYTES) return std::nullopt;
      file.text.resize(file.text.size() * 2);
    }
    const ssize_t got = read(fd.get(), file.text.data() + filled, file.text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled > NOTE_MAX_BYTES) return std::nullopt;
  file.text.resize(filled);
  file.modified = format_rfc3339_utc(static_cast<int64_t>(info.st_mtim.tv_sec),
                                     static_cast<uint32_t>(info.st_mtim.tv_nsec));
  return file;
}

}  // namespace

std::optional<SourceItem> note_item(const std::string& path) {
  std::optional<NoteFile> file = read_note_file(path);
  if (!file || !is_valid_utf8(file->text)) return std::nullopt;

  const std::string_view file_name = last_path_component(path);
  const std::optional<std::string_view> extension = file_extension(file_name);
  std::string content;
  if (extension && *extension == "rtf") {
    content = rtf_to_text(file->text);  // already without margins
  } else {
    content = std::move(file->text);
    trim_unicode_white_space_in_place(content);
  }
  if (content.empty()) return std::nullopt;

  SourceItem item;
  item.source_type = "notes";
  item.source_id = replace_invalid_utf8(path);
  item.content = std::move(content);
  item.timestamp = std::move(file->modified);
  item.is_user = true;
  const std::string_view stem = file_stem(file_name);
  if (is_valid_utf8(stem)) item.subject = std::string(stem);
  if (is_valid_utf8(file_name)) item.metadata.emplace("filename", std::string(file_name));
  return item;
}

}  // namespace qnl
