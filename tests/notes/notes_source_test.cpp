/*
 * Checks the status of the notes source, which counts candidate files, and the read, which turns
 * them into items, against a temporary HOME. Both look up their folders through HOME, so a
 * ScopedEnv sets it before they are called. The later tests send ingest_notes through a
 * CommandBridge and compare its answer and the requests that a RecordingServer received.
 */
#include "ingest/notes/notes_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <map>

#include "commands/command_bridge.h"
#include "ingest/notes/notes_walk.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::string numbered(int i) {
  std::string name = "n";
  name += std::to_string(i);
  name += ".md";
  return name;
}

TEST(NotesSource, NoRootMeansNotFoundForBothCommands) {
  TempDir empty_home;
  // An unset HOME and a HOME without any notes folder must look the same to the caller: not_found
  // rather than an empty list.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>{}, std::optional<std::string>{empty_home.path().string()}}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(notes_status(), SourceStatus::not_found());
    const auto items = read_note_items(std::nullopt);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error(), Error::not_found());
  }
}

TEST(NotesSource, StatusCountsCandidatesAndReadsOnlyGoodOnes) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home.path() / "Desktop");
  // A root that exists but holds nothing is readable with a count of 0, which is a different
  // answer from not_found.
  EXPECT_EQ(notes_status(), SourceStatus::readable(0));

  write_file(home.path() / "Desktop/good.md", "hello");
  write_file(home.path() / "Desktop/blank.txt", " \n ");
  write_file(home.path() / "Desktop/latin.txt", "caf\xE9");
  write_file(home.path() / "Desktop/skip.png", "png");
  // The count does not depend on the text, so blank.txt and latin.txt are among the 3 while
  // skip.png is out by its extension. The read then drops both, as neither yields an item.
  EXPECT_EQ(notes_status(), SourceStatus::readable(3));
  const auto items = read_note_items(std::nullopt);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().content, "hello");
}

// A note that goes away or turns unreadable between the walk and its read is left out; the
// others are still read and sent.
TEST(NotesSource, ANoteThatCannotBeReadIsLeftOutOfTheOthers) {
  // Passes reads through to EnvironmentWrapper except for paths that end in failing, which answer
  // nullopt.
  struct FailingRead : EnvironmentWrapper {
    std::string failing;
    std::optional<RegularFileRead> read_file(const std::string& path, uint64_t max_bytes,
                                             std::string& buffer) const override {
      if (path.ends_with(failing)) return std::nullopt;
      return EnvironmentWrapper::read_file(path, max_bytes, buffer);
    }
  };
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_file(home.path() / "Desktop/a.md", "first");
  write_file(home.path() / "Desktop/b.md", "second");
  FailingRead world;
  // The leading slash ties the suffix to the whole file name; a.md alone would also match a name
  // such as data.md.
  world.failing = "/a.md";
  EXPECT_EQ(notes_status(world), SourceStatus::readable(2));
  const auto items = read_note_items(std::nullopt, world);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().content, "second");
}

TEST(NotesSource, FilesWithoutAnItemStillCountTowardsTheCap) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  // Roots are walked in order, so the bad file of Documents is collected first.
  write_file(home.path() / "Documents/bad.md", "\xFF\xFE");
  write_file(home.path() / "Notes/a.md", "a");
  write_file(home.path() / "Notes/b.md", "b");
  // The cap of 2 is used up by bad.md and one of the two files in Notes. bad.md is not UTF-8 and
  // gives no item, and no further file is fetched in its place, so 1 item is left.
  const auto items = read_note_items(2);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 1u);
}

TEST(NotesSource, CapIsTheSmallerOfLimitAndFiveThousand) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  for (int i = 0; i < static_cast<int>(NOTES_LIMIT) + 3; ++i) {
    write_file(home.path() / "Notes" / numbered(i), "x");
  }
  EXPECT_EQ(notes_status(), SourceStatus::readable(static_cast<int64_t>(NOTES_LIMIT)));
  // The smaller value wins: 10000 gives NOTES_LIMIT and 7 gives 7. A limit of 0 gives an empty
  // list and not an error.
  const std::pair<std::optional<uint64_t>, size_t> cases[] = {{std::nullopt, NOTES_LIMIT},
                                                              {10000, NOTES_LIMIT},
                                                              {NOTES_LIMIT + 1, NOTES_LIMIT},
                                                              {7, 7},
                                                              {0, 0}};
  for (const auto& [limit, expected] : cases) {
    const auto items = read_note_items(limit);
    ASSERT_TRUE(items.ok());
    EXPECT_EQ(items->size(), expected) << (limit ? std::to_string(*limit) : "none");
  }
}

TEST(NotesSource, DifferentFilesNeverShareAnId) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const std::string notes = (home.path() / "Notes").string();
  const std::string replaced = notes + "/caf\xEF\xBF\xBD.txt";  // U+FFFD
  struct Case {
    std::string path;
    std::string id;
  };
  // The names with bytes E9 and E8 both become caf plus U+FFFD, which is also the real name of the
  // third file. Each ambiguous id therefore gets a # and the path again with the bad byte
  // percent-escaped, ending in caf%E9.txt or caf%E8.txt. The same holds when the bad byte is in a
  // folder name.
  const Case cases[] = {
      {notes + "/caf\xE9.txt", replaced + "#" + notes + "/caf%E9.txt"},
      {notes + "/caf\xE8.txt", replaced + "#" + notes + "/caf%E8.txt"},
      {replaced, replaced},  // a valid name keeps its path
      {notes + "/d\xE9/a.txt", notes + "/d\xEF\xBF\xBD/a.txt#" + notes + "/d%E9/a.txt"},
      {notes + "/d\xE8/a.txt", notes + "/d\xEF\xBF\xBD/a.txt#" + notes + "/d%E8/a.txt"},
      {notes + "/alone\xFF%.md", notes + "/alone\xEF\xBF\xBD%.md"},  // unambiguous: kept
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    write_file(cases[i].path, "note " + std::to_string(i));
  const auto items = read_note_items(std::nullopt);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), std::size(cases));
  // Each file holds its own index as text, so items are matched by content and listing order does
  // not matter.
  std::map<std::string, std::string> ids;  // content -> id
  for (const SourceItem& item : *items) ids[item.content] = item.source_id;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ids["note " + std::to_string(i)], cases[i].id) << cases[i].path;
  }
}

struct Answer {
  bool ok = false;
  std::string json;
};

// Runs the command through a real bridge and waits for the answer. The callback holds the promise
// on this stack frame by reference, so get() has to wait for it before the function returns. If no
// answer came, the call would hang rather than fail.
Answer ingest_notes(const std::string& args_json) {
  Runtime runtime;
  CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
  std::promise<Answer> answered;
  auto future = answered.get_future();
  bridge.handle("ingest_notes", OrderedJson::parse(args_json),
                [&](bool ok, const OrderedJson& value) {
                  answered.set_value({ok, value.dump()});
                });
  return future.get();
}

TEST(IngestNotes, NothingToSendAnswersZeroWithoutARequest) {
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home.path() / "Notes");
  const char* none = R"({"source":"text","source_id":"notes","items_ingested":0})";

  EXPECT_EQ(ingest_notes(R"({"userId":"u"})").json, none) << "no files";
  write_file(home.path() / "Notes/a.md", "a");
  // Now there is a note to send, so the zero comes from the limit and not from an empty folder.
  EXPECT_EQ(ingest_notes(R"({"userId":"u","limit":0})").json, none) << "limit 0";
  EXPECT_TRUE(server.requests().empty());
}

TEST(IngestNotes, PostsAllItemsOnceAndReportsTheirCount) {
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const fs::path note = home.path() / "Notes/meeting-notes.md";
  write_file(note, "  agenda \n");
  const timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, note.c_str(), times, 0), 0);

  // The space in the user id must reach the request path as %20, and a null limit must not hold
  // back the note.
  const Answer answer = ingest_notes(R"({"userId":"a b","limit":null})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"source":"text","source_id":"notes","items_ingested":1})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/users/a%20b/sources/items");
  // The body is compared as text, so key order counts: the keys are expected in alphabetical
  // order. The padded note text arrives trimmed to agenda.
  EXPECT_EQ(
      requests[0].body,
      R"({"items":[{"content":"agenda","is_user":true,"metadata":{"filename":"meeting-notes.md"},)"
      R"("source_id":")" +
          note.string() +
          R"(","source_type":"notes","subject":"meeting-notes","timestamp":"2023-11-14T22:13:20.500+00:00"}],)"
          R"("kind":"text","source_id":"notes"})");
}

TEST(IngestNotes, MissingRootsAnswerNotFoundWithoutMessage) {
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());
  ScopedEnv env("HOME", std::nullopt);
  const Answer answer = ingest_notes(R"({"userId":"u"})");
  EXPECT_FALSE(answer.ok);
  // The error object holds its kind alone, and nothing may reach the server when there is no root
  // to read.
  EXPECT_EQ(answer.json, R"({"kind":"not_found"})");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qnl
