/*
 * Writes small files into a temporary directory, hands their paths to note_item and checks the
 * SourceItem that comes back, or that none does. The cases cover how bytes become content, how the
 * path gives subject, filename and source_id, and how the modification time becomes a timestamp.
 * Folders, FIFOs, missing files and files above NOTE_MAX_BYTES must give no item.
 */
#include "ingest/notes/note_item.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ingest/notes/notes_walk.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One file to write and the item expected from it. When content is nullopt the loop stops after
// checking that no item came back, so subject and filename are not compared.
struct ItemCase {
  const char* name;
  std::string file_name;
  std::string bytes;
  std::optional<std::string> content;  // nullopt: no item
  std::optional<std::string> subject;
  std::optional<std::string> filename;
};

TEST(NoteItem, MapsAFileToItsItem) {
  // The rtf filter goes by the exact lower-case extension: r.rtf turns into Hello World, while
  // report.RTF keeps its markup. Text that is empty once filtered or trimmed gives no item, and
  // neither do bytes that are not UTF-8. A name that is not UTF-8 costs only subject and filename.
  const ItemCase cases[] = {
      {"markdown", "meeting-notes.md", "# Agenda\n", "# Agenda", "meeting-notes",
       "meeting-notes.md"},
      {"stem keeps inner dots", "a.b.txt", "x", "x", "a.b", "a.b.txt"},
      {"trimmed with unicode white space", "t.txt", "\u3000\n  body text \u00A0\r\n", "body text",
       "t", "t.txt"},
      {"inner white space kept", "t.md", "a\n\n  b", "a\n\n  b", "t", "t.md"},
      {"rtf filtered", "r.rtf", "{\\rtf1\\ansi Hello\\par\nWorld}", "Hello World", "r", "r.rtf"},
      {"upper-case RTF read as plain text", "report.RTF", "{\\rtf1 Hi}", "{\\rtf1 Hi}", "report",
       "report.RTF"},
      {"rtf of only markup", "m.rtf", "{\\rtf1\\ansi}", std::nullopt, {}, {}},
      {"only white space", "w.md", " \n\t\u2003", std::nullopt, {}, {}},
      {"not UTF-8", "latin.txt", "caf\xE9", std::nullopt, {}, {}},
      {"byte order mark kept", "bom.txt", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi", "bom", "bom.txt"},
      {"name not UTF-8", "caf\xE9.md", "hello", "hello", std::nullopt, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.file_name;
    write_file(path, c.bytes);
    const std::optional<SourceItem> item = note_item(path.string());
    ASSERT_EQ(item.has_value(), c.content.has_value()) << c.name;
    if (!item) continue;
    EXPECT_EQ(item->content, *c.content) << c.name;
    EXPECT_EQ(item->subject, c.subject) << c.name;
    std::map<std::string, std::string> metadata;
    // Without a filename the map stays empty, so the key must be absent rather than hold an empty
    // value.
    if (c.filename) metadata["filename"] = *c.filename;
    EXPECT_EQ(item->metadata, metadata) << c.name;
    EXPECT_EQ(item->source_type, "notes") << c.name;
    EXPECT_EQ(item->is_user, std::optional<bool>(true)) << c.name;
    EXPECT_FALSE(item->thread_id || item->author_identifier) << c.name;
  }
}

TEST(NoteItem, SourceIdIsThePathWithInvalidBytesReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "caf\xE9.md";
  write_file(path, "x");
  const auto item = note_item(path.string());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source_id, dir.path().string() + "/caf\uFFFD.md");
}

TEST(NoteItem, TimestampIsModificationTimeInUtc) {
  // The fraction has no digits, three or nine, as the nanoseconds need: 250000000 gives .250 and
  // 123456789 gives all nine.
  struct Case {
    const char* name;
    timespec modified;
    const char* timestamp;
  } cases[] = {
      {"whole second", {1700000000, 0}, "2023-11-14T22:13:20+00:00"},
      {"milliseconds", {1700000000, 250000000}, "2023-11-14T22:13:20.250+00:00"},
      {"nanoseconds", {1700000000, 123456789}, "2023-11-14T22:13:20.123456789+00:00"},
      {"before 1970", {-1, 0}, "1969-12-31T23:59:59+00:00"},
  };
  TempDir dir;
  const fs::path path = dir.path() / "t.md";
  write_file(path, "x");
  for (const auto& c : cases) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    const timespec times[2] = {c.modified, c.modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
    const auto item = note_item(path.string());
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->timestamp, std::optional<std::string>(c.timestamp)) << c.name;
  }
}

TEST(NoteItem, NothingForWhatIsNotAReadableRegularFile) {
  TempDir dir;
  // One byte above the bound is refused and exactly the bound is read, so the limit is inclusive.
  write_file(dir.path() / "big.md", std::string(NOTE_MAX_BYTES + 1, 'a'));
  write_file(dir.path() / "max.md", std::string(NOTE_MAX_BYTES, 'a'));
  fs::create_directory(dir.path() / "folder.md");
  ASSERT_EQ(mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
  const std::pair<const char*, bool> cases[] = {
      {"missing.md", false}, {"folder.md", false}, {"pipe.md", false},  // a FIFO must not hang
      {"big.md", false},  // grew past the bound after the walk
      {"max.md", true},
  };
  for (const auto& [name, has_item] : cases) {
    EXPECT_EQ(note_item((dir.path() / name).string()).has_value(), has_item) << name;
  }
}

}  // namespace
}  // namespace qnl
