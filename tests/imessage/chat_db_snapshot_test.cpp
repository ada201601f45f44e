#include "ingest/imessage/chat_db_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "messages_fixture.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::MessagesDb;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Text;

// The error number and the text both count: EIO alone would be a read error, but the words "not
// permitted", in any case, make it a denial. Other errors keep their text with its capitals.
TEST(ChatDbSnapshot, CopyErrorsAreClassified) {
  struct Case {
    const char* name;
    int error_number;
    const char* text;
    Error expected;
  } cases[] = {
      {"ENOENT", ENOENT, "No such file or directory", Error::not_found()},
      {"EACCES", EACCES, "Permission denied", Error::permission_denied()},
      {"EPERM", EPERM, "Operation not permitted", Error::permission_denied()},
      {"text says not permitted", EIO, "OPERATION NOT PERMITTED by policy",
       Error::permission_denied()},
      {"text says not authorized", 0, "Caller Not Authorized", Error::permission_denied()},
      {"other error keeps its text", ENOSPC, "No space left on Device",
       Error::read_error("No space left on Device")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_copy_error(c.error_number, c.text), c.expected) << c.name;
  }
}

// Only the text is available here, and "unable to open database file" is taken as a denial, not as
// a missing file.
TEST(ChatDbSnapshot, OpenErrorsAreClassified) {
  struct Case {
    const char* text;
    Error expected;
  } cases[] = {
      {"unable to open database file", Error::permission_denied()},
      {"Permission Denied", Error::permission_denied()},
      {"operation not permitted", Error::permission_denied()},
      {"not authorized", Error::permission_denied()},
      {"file is not a database", Error::read_error("file is not a database")},
      {"Disk I/O Error", Error::read_error("Disk I/O Error")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_open_error(c.text), c.expected) << c.text;
  }
}

// The percent sign must be escaped as well: "%41" becomes "%2541", which SQLite decodes back to
// "%41" and not to "A". Spaces, "é", "=" and "&" pass unchanged.
TEST(ChatDbSnapshot, ReadOnlyUriEscapesOnlyUriSyntax) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/tmp/qnl-chatdb-1/chat.db", "file:/tmp/qnl-chatdb-1/chat.db?mode=ro"},
      {"/a b/é/chat.db", "file:/a b/é/chat.db?mode=ro"},
      {"/t?mode=rw&vfs=x/chat.db", "file:/t%3Fmode=rw&vfs=x/chat.db?mode=ro"},
      {"/t#frag/%41/chat.db", "file:/t%23frag/%2541/chat.db?mode=ro"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_only_uri(c.path), c.uri) << c.path;
  }
}

class Snapshot : public ::testing::Test {
 protected:
  fs::path source() const { return data_.path() / "chat.db"; }

  TempDir data_;
  TempDir tmp_;
  // Must be declared after tmp_, whose path its initialiser reads.
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
};

TEST_F(Snapshot, PrivateDirectoryLivesAsLongAsTheConnection) {
  {
    MessagesDb db(source());
    // Without automatic checkpoints the message stays in the write-ahead log, so there is a
    // chat.db-wal to copy while db stays open.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    db.add_message({1, Text{"hi"}, testing::kNull, int64_t{0}, int64_t{1}, 0});
    auto first = open_chat_db_snapshot(source());
    auto second = open_chat_db_snapshot(source());
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(second.ok()) << second.error().message;
    const fs::path dir = first->directory();

    EXPECT_NE(dir, second->directory());
    EXPECT_EQ(dir.parent_path(), tmp_.path());
    const std::string dir_name = dir.filename().string();
    // 11 is the length of "qnl-chatdb-", so a size above 11 asks for at least one digit after it.
    EXPECT_TRUE(dir_name.starts_with("qnl-chatdb-") && dir_name.size() > 11 &&
                std::all_of(dir_name.begin() + 11, dir_name.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
        << dir_name;
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask removes the file-type bits and leaves the permissions, which must admit the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    for (const char* name : {"chat.db", "chat.db-wal", "chat.db-shm"}) {
      EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    // The connection is read-only even though the copy is ours.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(first->db(), "DELETE FROM message", nullptr, nullptr, &error),
              SQLITE_READONLY);
    sqlite3_free(error);
  }
  // Both snapshots went out of scope with the block above, and their directories must have gone
  // with them.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Snapshot, DatabaseAloneIsEnough) {
  { MessagesDb db(source()); }
  auto snapshot = open_chat_db_snapshot(source());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(snapshot->directory())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chat.db", "owner.lock"}));
}

TEST_F(Snapshot, UriSyntaxInTheTemporaryPathIsHarmless) {
  { MessagesDb db(source()); }
  // Without escaping, "?" would start URI parameters and "%41" would decode to "A".
  const fs::path odd = tmp_.path() / "a?mode=rwc&x=%41#y";
  ScopedEnv tmpdir("TMPDIR", odd.string());
  auto snapshot = open_chat_db_snapshot(source());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot->directory().parent_path(), odd);
  sqlite3_stmt* statement = nullptr;
  // SQLite puts off reading a file until it is needed, so a real query is what proves that the
  // copy is usable.
  ASSERT_EQ(
      sqlite3_prepare_v2(snapshot->db(), "SELECT count(*) FROM message", -1, &statement, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(snapshot->db());
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  sqlite3_finalize(statement);
  // SQLite reports the file name after decoding the URI, so equality shows that the escapes were
  // undone exactly.
  EXPECT_STREQ(sqlite3_db_filename(snapshot->db(), "main"),
               (snapshot->directory() / "chat.db").c_str());
}

TEST_F(Snapshot, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> make;
    // Runs after TMPDIR has been set for the case, so that it can replace the value with a path
    // below a regular file, where no directory can be created.
    std::function<void()> tmpdir;
    Error expected;
  } cases[] = {
      {"missing source", [] {}, [] {}, Error::not_found()},
      {"temporary directory under a file", [&] { MessagesDb db(source()); },
       [&] {
         testing::write_file(tmp_.path() / "file", "");
         ::setenv("TMPDIR", (tmp_.path() / "file" / "sub").c_str(), 1);
       },
       Error::read_error("snapshot tmp dir: Not a directory")},
  };
  for (const auto& c : cases) {
    // Removes the database of an earlier case, and does nothing when there is none.
    fs::remove_all(data_.path() / "chat.db");
    c.make();
    ScopedEnv restore("TMPDIR", tmp_.path().string());
    c.tmpdir();
    auto snapshot = open_chat_db_snapshot(source());
    ASSERT_FALSE(snapshot.ok()) << c.name;
    EXPECT_EQ(snapshot.error(), c.expected) << c.name << ": " << snapshot.error().message;
    // The case's own file has to go before the check for leftovers. Removing a missing file is not
    // an error, so this suits every case.
    fs::remove(tmp_.path() / "file");
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.name;
  }
}

// A host killed while it held a snapshot leaves a whole copy of the user's messages behind;
// the next snapshot removes it. Snapshots of live hosts stay, and so does anything that is
// not a snapshot directory of this user.
TEST_F(Snapshot, LeftoversOfKilledHostsAreRemovedLiveOnesKept) {
  { MessagesDb db(source()); }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto held = open_chat_db_snapshot(source());
    const char answer = held.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(answer, 'y');
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(tmp_.path())) leftovers.push_back(entry.path());
  ASSERT_EQ(leftovers.size(), 1u);
  ASSERT_TRUE(fs::exists(leftovers[0] / "chat.db"));

  auto live = open_chat_db_snapshot(source());  // removes the killed host's copy
  ASSERT_TRUE(live.ok()) << live.error().message;
  EXPECT_FALSE(fs::exists(leftovers[0]));

  // From an older host, with no lock: removed once it is not new.
  const fs::path old_unlocked = tmp_.path() / "qnl-chatdb-1";
  testing::write_file(old_unlocked / "chat.db", "messages");
  const timeval long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(old_unlocked.c_str(), long_ago), 0);
  const fs::path new_unlocked = tmp_.path() / "qnl-chatdb-2";  // perhaps still being set up
  testing::write_file(new_unlocked / "chat.db", "messages");
  const fs::path other_name = tmp_.path() / "qnl-chatdb-notes";
  testing::write_file(other_name / "chat.db", "messages");
  ASSERT_EQ(::utimes(other_name.c_str(), long_ago), 0);
  const fs::path target = data_.path() / "kept";
  testing::write_file(target / "owner.lock", "");
  fs::create_directory_symlink(target, tmp_.path() / "qnl-chatdb-3");

  auto another = open_chat_db_snapshot(source());
  ASSERT_TRUE(another.ok()) << another.error().message;
  EXPECT_FALSE(fs::exists(old_unlocked));
  EXPECT_TRUE(fs::exists(new_unlocked / "chat.db"));
  EXPECT_TRUE(fs::exists(other_name / "chat.db"));
  EXPECT_TRUE(fs::exists(target / "owner.lock"));
  EXPECT_TRUE(fs::exists(live->directory() / "chat.db"));  // its owner lives
  EXPECT_TRUE(sqlite3_exec(live->db(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK);
}

// A full disk reports itself, not as a short copy's "Input/output error".
TEST_F(Snapshot, FullDiskIsNoSpaceLeftOnDevice) {
  testing::write_file(source(), std::string(3 << 20, 'x'));
  const auto failure = copy_replacing(source(), "/dev/full");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, ENOSPC);
  EXPECT_EQ(classify_copy_error(failure->first, failure->second),
            Error::read_error("No space left on device"));
  const fs::path copy = tmp_.path() / "copy";
  EXPECT_FALSE(copy_replacing(source(), copy).has_value());
  EXPECT_EQ(fs::file_size(copy), 3u << 20);
  EXPECT_EQ(copy_replacing(data_.path() / "absent", copy)->first, ENOENT);
  EXPECT_EQ(copy_replacing(data_.path(), copy)->first, EISDIR);
}

TEST_F(Snapshot, MissingTemporaryDirectoryIsCreated) {
  { MessagesDb db(source()); }
  // Two levels are missing, so the parent has to be created as well.
  ScopedEnv tmpdir("TMPDIR", (tmp_.path() / "not" / "yet").string());
  auto snapshot = open_chat_db_snapshot(source());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot->directory().parent_path(), tmp_.path() / "not" / "yet");
}

}  // namespace
}  // namespace qnl
