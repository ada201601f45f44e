#include "ingest/mail/mbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qnl {
namespace {

using testing::TempDir;
using testing::write_file;

// The messages of `bytes` fed in pieces of `piece` bytes (0: all at once).
std::vector<std::string> split(std::string_view bytes, size_t piece = 0, size_t max = 64 << 20) {
  std::vector<std::string> messages;
  MboxSplitter splitter(max, [&](std::string_view message) {
    messages.emplace_back(message);
    return true;
  });
  if (piece == 0) piece = bytes.size() + 1;
  for (size_t pos = 0; pos < bytes.size(); pos += piece) splitter.feed(bytes.substr(pos, piece));
  splitter.finish();
  return messages;
}

// Messages as a failure can print them: long ones cut, with their size and last bytes.
std::vector<std::string> shown(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const std::string& m : messages) {
    out.push_back(m.size() <= 200 ? m
                                  : m.substr(0, 40) + "…(" + std::to_string(m.size()) + " bytes)…" +
                                        m.substr(m.size() - 20));
  }
  return out;
}

TEST(MboxSplitter, HardCases) {
  const std::string big_body(5 << 20, 'x');
  struct Case {
    const char* name;
    std::string mbox;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty file", "", {}},
      {"two messages, blank line between",
       "From - Mon Jan 15 10:30:00 2024\nSubject: a\n\none\n\n"
       "From - Tue Jan 16 10:30:00 2024\nSubject: b\n\ntwo\n",
       {"Subject: a\n\none\n", "Subject: b\n\ntwo\n"}},
      {">From unquoted once, >>From once",
       "From ann@example.com Mon Jan 15 10:30:00 2024\n\n>From here\n>>From there\n> From not\n",
       {"\nFrom here\n>From there\n> From not\n"}},
      {"From in a paragraph is body text",
       "From - Mon Jan 15 10:30:00 2024\n\nline\nFrom me to you\n",
       {"\nline\nFrom me to you\n"}},
      {"separator without a blank line before it, by its shape",
       "From - Mon Jan 15 10:30:00 2024\n\na\nFrom bob@example.org Tue Jan 16 09:00:00 2024\n\nb",
       {"\na\n", "\nb"}},
      {"CRLF file",
       "From - Mon Jan 15 10:30:00 2024\r\nSubject: a\r\n\r\none\r\n\r\nFrom - x\r\n\r\nb\r\n",
       {"Subject: a\r\n\r\none\r\n", "\r\nb\r\n"}},
      {"missing final newline", "From - Mon Jan 15 10:30:00 2024\n\nlast", {"\nlast"}},
      {"first line not a separator: text before the first is no message",
       "Subject: stray\n\nbody\n\nFrom - Mon Jan 15 10:30:00 2024\n\nkept\n",
       {"\nkept\n"}},
      {"no separator at all", "Subject: a\n\nbody\n", {}},
      {"a message of 5 MB",
       "From - Mon Jan 15 10:30:00 2024\n\n" + big_body + "\n\nFrom - x\n\ny\n",
       {"\n" + big_body + "\n", "\ny\n"}},
      {"empty messages are none", "From a\n\nFrom b\n\nFrom c\n\nz\n", {"\nz\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(split(c.mbox)), shown(c.messages)) << c.name;
    // The same messages whatever the read pieces.
    for (size_t piece : {1, 7, 4096}) {
      if (c.mbox.size() > 100000 && piece < 4096) continue;
      EXPECT_EQ(shown(split(c.mbox, piece)), shown(c.messages))
          << c.name << " in pieces of " << piece;
    }
  }
}

TEST(MboxSplitter, PassesOverAMessageOverTheBoundAndStopsWhenAsked) {
  const std::string mbox =
      "From a\n\n" + std::string(100, 'x') + "\n\nFrom b\n\nsmall\n\nFrom c\n\nc";
  EXPECT_EQ(split(mbox, 0, 64), (std::vector<std::string>{"\nsmall\n", "\nc"}));
  EXPECT_EQ(split(mbox, 3, 64), (std::vector<std::string>{"\nsmall\n", "\nc"}));

  int calls = 0;
  MboxSplitter splitter(1 << 20, [&](std::string_view) { return ++calls < 1; });
  EXPECT_FALSE(splitter.feed(mbox));
  EXPECT_FALSE(splitter.finish());
  EXPECT_EQ(calls, 1);
}

TEST(ReadMboxFile, StreamsAFileAndTellsHowItEnded) {
  TempDir dir;
  // Larger than one read, so that messages straddle the pieces.
  std::string mbox;
  for (int i = 0; i < 3000; ++i) {
    mbox += "From - Mon Jan 15 10:30:00 2024\nSubject: " + std::to_string(i) + "\n\n" +
            std::string(700, 'a') + "\n\n";
  }
  ASSERT_GT(mbox.size(), MBOX_READ_CHUNK);
  write_file(dir.path() / "Sent", mbox);
  size_t count = 0;
  bool all_whole = true;
  const auto count_all = [&](std::string_view message) {
    all_whole = all_whole && message.size() == 12 + std::to_string(count).size() + 700;
    ++count;
    return true;
  };
  EXPECT_EQ(read_mbox_file((dir.path() / "Sent").string(), 1 << 20, count_all), MboxRead::complete);
  EXPECT_EQ(count, 3000u);
  EXPECT_TRUE(all_whole);
  EXPECT_EQ(read_mbox_file((dir.path() / "Sent").string(), 1 << 20,
                           [](std::string_view) { return false; }),
            MboxRead::stopped);
  EXPECT_EQ(read_mbox_file((dir.path() / "missing").string(), 1 << 20, count_all),
            MboxRead::unreadable);
  EXPECT_EQ(read_mbox_file(dir.path().string(), 1 << 20, count_all), MboxRead::unreadable);
}

}  // namespace
}  // namespace qnl
