#include "ingest/notes/note_item.h"

#include "common/civil_time.h"
#include "common/unicode_text.h"
#include "core/backend_client.h"
#include "core/environment.h"
#include "ingest/notes/notes_walk.h"
#include "ingest/notes/rtf_visible_text.h"

namespace qnl {

namespace {

// The whole file and its modification time, read through one descriptor so that both come
// from the same file even if the path is replaced meanwhile. The walk only collects files up
// to NOTE_MAX_BYTES; one that grew since then is refused rather than read without bound.
struct NoteFile {
  std::string text;
  std::optional<std::string> modified;  // RFC 3339, UTC
};

std::optional<NoteFile> read_note_file(const std::string& path, const Environment& env) {
  NoteFile file;
  const std::optional<RegularFileRead> read = env.read_file(path, NOTE_MAX_BYTES, file.text);
  if (!read) return std::nullopt;
  file.text.resize(read->bytes.size());
  file.modified = format_rfc3339_utc(read->modified_seconds, read->modified_nanoseconds);
  return file;
}

}  // namespace

std::optional<SourceItem> note_item(const std::string& path, const Environment& env) {
  std::optional<NoteFile> file = read_note_file(path, env);
  if (!file || !is_valid_utf8(file->text)) return std::nullopt;

  const std::string_view file_name = last_path_component(path);
  const std::optional<std::string_view> extension = file_extension(file_name);
  std::string content;
  if (extension && *extension == "rtf") {
    content = rtf_visible_text(file->text);  // already without margins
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
