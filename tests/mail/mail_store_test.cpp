#include "ingest/mail/mail_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "mail_fixtures.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::ListedEnvironment;
using testing::ScopedEnv;
using testing::ScriptedEnvironment;
using testing::TempDir;
using testing::write_file;

// Takes its argument by value, so the caller's list keeps its order. Results arrive in directory
// listing order, which the file system does not fix, so both sides need sorting before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(FindMailRoot, PicksTheLargestVersionNumber) {
  // A name counts when "V" is followed by a number that fits 32 unsigned bits. 4294967295 is the
  // largest such number, so V4294967296 is malformed rather than newest. As text "V9" would sort
  // after "V10"; as numbers 10 beats 9.
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // created as folders; "file:" prefix makes a plain file
    const char* root;                  // nullptr: none
  } cases[] = {
      {"numeric, not text, order", {"V2", "V10", "V9"}, "V10"},
      {"malformed names ignored",
       {"V", "Vx", "V-1", "V4294967296", "v7", "V 5", "V1a", "W9"},
       nullptr},
      {"plus sign counts", {"V+4", "V3"}, "V+4"},
      {"largest 32-bit number", {"V4294967295", "V4294967294"}, "V4294967295"},
      {"plain file qualifies", {"file:V9", "V8"}, "V9"},
      {"others beside it", {"MailData", "V3", "Bundles"}, "V3"},
      {"empty folder", {}, nullptr},
  };
  // Each case gets its own home folder, so entries of an earlier case cannot win a later one.
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    const fs::path mail = home.path() / "Library" / "Mail";
    fs::create_directories(mail);
    for (const std::string& entry : c.entries) {
      // The prefix is five characters long, so substr(5) leaves the bare name: "file:V9" creates a
      // plain file called V9.
      if (entry.starts_with("file:")) {
        write_file(mail / entry.substr(5), "x");
      } else {
        fs::create_directory(mail / entry);
      }
    }
    const auto root = find_mail_root();
    if (c.root) {
      EXPECT_EQ(root, (mail / c.root).string()) << c.name;
    } else {
      EXPECT_EQ(root, std::nullopt) << c.name;
    }
  }
}

// All three names read as the number 10, so a later equal number must not replace an earlier one.
// The listing is supplied by hand because a real directory gives no promised order.
TEST(FindMailRoot, FirstListedWinsATie) {
  ScopedEnv env("HOME", "/h");
  ListedEnvironment files;
  files.dirs["/h/Library/Mail"] = {{"V10", EntryType::directory},
                                   {"V010", EntryType::directory},
                                   {"V+10", EntryType::directory}};
  EXPECT_EQ(find_mail_root(files), "/h/Library/Mail/V10");
}

TEST(FindMailRoot, NoStore) {
  TempDir home;
  {
    // The inner block ends this override before HOME is set again below; the two settings must not
    // overlap.
    ScopedEnv env("HOME", std::nullopt);
    EXPECT_EQ(find_mail_root(), std::nullopt) << "HOME unset";
  }
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(find_mail_root(), std::nullopt) << "no Mail folder";
  // Has to come after the missing-folder check, since from here on the path exists, though not as
  // a directory.
  write_file(home.path() / "Library" / "Mail", "not a folder");
  EXPECT_EQ(find_mail_root(), std::nullopt) << "Mail is a file";
}

TEST(FindMailRoot, TrailingSlashInHome) {
  TempDir home;
  fs::create_directories(home.path() / "Library" / "Mail" / "V4");
  // The result is compared as text, so a doubled separator after the home folder would fail even
  // though it names the same place.
  ScopedEnv env("HOME", home.path().string() + "/");
  EXPECT_EQ(find_mail_root(), (home.path() / "Library" / "Mail" / "V4").string());
}

TEST(CollectSentMail, SelectsSentEmlxFiles) {
  TempDir store;
  const fs::path root = store.path() / "V10";
  // Two separate rules meet here. The ending ".emlx" is matched with its case and needs something
  // before it: "..emlx" passes, ".emlx" alone does not. The word "sent" is matched without regard
  // to ASCII case anywhere below the root. An invalid UTF-8 byte elsewhere in the name does no
  // harm, but one inside the word breaks the match.
  struct File {
    std::string path;
    bool collected;
  } files[] = {
      {"Sent Messages.mbox/Data/Messages/1234.emlx", true},
      {"Sent Messages.mbox/Data/Messages/1234.partial.emlx", true},
      {"Sent Messages.mbox/Data/Messages/1235.EMLX", false},
      {"Sent Messages.mbox/Data/Messages/.emlx", false},
      {"Sent Messages.mbox/Data/Messages/1236.emlxx", false},
      {"Sent Messages.mbox/Data/Messages/1237", false},
      {"Sent Messages.mbox/Data/Messages/..emlx", true},
      {"INBOX.mbox/Messages/1.emlx", false},
      {"INBOX.mbox/Messages/consent.emlx", true},  // any "sent" in the path counts
      {"SENT.mbox/2.emlx", true},
      {"Gesendet ÄSENTÖ.mbox/3.emlx", true},
      {"Envoy\xc3\xa9s S\xc3\x89NT/4.emlx", false},  // É lower-cases to é, not e
      {"bad \xff utf8 Sent/5.emlx", true},
      {"se\xffnt/6.emlx", false},
  };
  for (const auto& f : files) write_file(root / f.path, "x");
  std::vector<std::string> expected;
  for (const auto& f : files) {
    if (f.collected) expected.push_back((root / f.path).string());
  }
  EXPECT_EQ(sorted(collect_sent_mail_files(root.string(), std::nullopt)), sorted(expected));
}

TEST(CollectSentMail, OnlyNamesBelowTheRootCountInTheSentTest) {
  // Each of these parent names contains "sent" itself. If the full path were tested, the INBOX
  // message would be collected too, and the one-element comparison would fail.
  for (const char* home : {"senthil", "Presentations", "x/Sent Messages.mbox"}) {
    TempDir store;
    const fs::path root = store.path() / home / "Library" / "Mail" / "V2";
    write_file(root / "INBOX.mbox" / "1.emlx", "x");
    write_file(root / "Sent Messages.mbox" / "2.emlx", "x");
    EXPECT_EQ(collect_sent_mail_files(root.string(), std::nullopt),
              std::vector<std::string>{(root / "Sent Messages.mbox" / "2.emlx").string()})
        << home;
  }
}

TEST(CollectSentMail, DepthBound) {
  TempDir store;
  const fs::path root = store.path() / "V1";
  // dir grows by one folder a turn, so d1/d2/d3 holds sent-3.emlx. The file names carry "sent"
  // themselves, which leaves depth as the only reason for a file to be left out.
  fs::path dir = root;
  for (int depth = 1; depth <= 9; ++depth) {
    const std::string level = std::to_string(depth);
    std::string name = "d";
    name += level;
    dir /= name;
    std::string file = "sent-";
    file += level;
    file += ".emlx";
    write_file(dir / file, "x");
  }
  const auto got = collect_sent_mail_files(root.string(), std::nullopt);
  // Nine files exist and eight are returned: the files in the eighth nested folder are still read,
  // the ninth folder is not entered.
  EXPECT_EQ(got.size(), 8u);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const std::string& p) { return p.ends_with("/d8/sent-8.emlx"); }));
  EXPECT_FALSE(std::any_of(got.begin(), got.end(),
                           [](const std::string& p) { return p.ends_with("/d9/sent-9.emlx"); }));
}

TEST(CollectSentMail, FollowsLinksAndEndsCycles) {
  TempDir store;
  const fs::path root = store.path() / "V1";
  write_file(store.path() / "elsewhere" / "Sent" / "1.emlx", "x");
  write_file(root / "Sent" / "2.emlx", "x");
  fs::create_directory_symlink(store.path() / "elsewhere", root / "linked");
  fs::create_directory_symlink(root, root / "Sent" / "loop");
  fs::create_symlink(store.path() / "missing.emlx", root / "Sent" / "dangling.emlx");
  const auto got = collect_sent_mail_files(root.string(), std::nullopt);
  // The link target counts, the cycle back to the root adds nothing, and the dangling link is
  // left to the reader to report.
  EXPECT_EQ(sorted(got), sorted({(root / "linked" / "Sent" / "1.emlx").string(),
                                 (root / "Sent" / "2.emlx").string(),
                                 (root / "Sent" / "dangling.emlx").string()}));
}

// `ln -s . loopN` inside a mailbox: each mail is taken once however many links there are
// (without the guard one mail came back 63 times for two links, growing as links^5).
TEST(CollectSentMail, SelfLinksTakeEachMailOnce) {
  for (const int links : {1, 2, 8}) {
    TempDir store;
    const fs::path mailbox = store.path() / "V10" / "acct" / "Sent Messages.mbox";
    write_file(mailbox / "Messages" / "1.emlx", "x");
    for (int i = 1; i <= links; ++i) {
      fs::create_directory_symlink(".", mailbox / ("loop" + std::to_string(i)));
    }
    fs::create_directory_symlink(".", mailbox / "Messages" / "again");
    const auto got = collect_sent_mail_files((store.path() / "V10").string(), std::nullopt);
    EXPECT_EQ(got, std::vector<std::string>{(mailbox / "Messages" / "1.emlx").string()})
        << links << " links";
  }
}

// A folder first reached by a path that does not say "sent" is still walked when the sent
// mailbox's own path reaches it.
TEST(CollectSentMail, ALinkFromAnotherMailboxDoesNotHideTheSentOne) {
  TempDir store;
  const fs::path root = store.path() / "V1";
  write_file(root / "acct" / "Sent Messages.mbox" / "1.emlx", "x");
  // Shallower than the sent mailbox itself, so listed first and at a smaller depth.
  fs::create_directory_symlink(root / "acct" / "Sent Messages.mbox", root / "Inbox.mbox");
  const auto got = collect_sent_mail_files(root.string(), std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("1.emlx")) << got[0];
}

TEST(CollectSentMail, LimitStopsTheWholeWalk) {
  TempDir store;
  const fs::path root = store.path() / "V1";
  for (const char* box : {"a", "b", "c"}) {
    for (int i = 0; i < 3; ++i)
      write_file(root / box / "Sent" / (std::to_string(i) + ".emlx"), "x");
  }
  // Three boxes of three files make nine. A limit of 4 must run out inside the second box; applied
  // per folder it would still let all nine through. Zero means no files, unlike nullopt, which
  // means no limit.
  struct Case {
    std::optional<uint64_t> limit;
    size_t count;
  } cases[] = {{std::nullopt, 9}, {0, 0}, {1, 1}, {4, 4}, {9, 9}, {100, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(collect_sent_mail_files(root.string(), c.limit).size(), c.count)
        << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

TEST(CollectSentMail, UnlistableDirectoriesArePassedOver) {
  TempDir store;
  const fs::path root = store.path() / "V1";
  write_file(root / "a" / "Sent" / "1.emlx", "x");
  write_file(root / "b" / "Sent" / "2.emlx", "x");
  ScriptedEnvironment files;
  // The failure is scripted for this exact path string. Real permission bits would not do, because
  // they do not stop a test run as root.
  files.failures[(root / "a").string()] = EACCES;
  const SentMailWalk walk = walk_sent_mail(root.string(), std::nullopt, files);
  // Only the root's own listing decides this status. A failing subfolder costs its own messages
  // and leaves its sibling's in the result.
  EXPECT_TRUE(walk.root_listing.ok());
  EXPECT_EQ(walk.paths, std::vector<std::string>{(root / "b" / "Sent" / "2.emlx").string()});
}

TEST(CollectSentMail, RootListingErrorIsReported) {
  TempDir store;
  write_file(store.path() / "V3", "a plain file");
  const SentMailWalk walk = walk_sent_mail((store.path() / "V3").string(), std::nullopt);
  // Stops the test here if the listing succeeded, since error() is only meaningful on a failed
  // result.
  ASSERT_FALSE(walk.root_listing.ok());
  EXPECT_EQ(walk.root_listing.error(), Error::read_error("Not a directory"));
  EXPECT_TRUE(walk.paths.empty());
  const SentMailWalk missing = walk_sent_mail((store.path() / "none").string(), 5);
  ASSERT_FALSE(missing.root_listing.ok());
  EXPECT_EQ(missing.root_listing.error(), Error::read_error("No such file or directory"));
}

}  // namespace
}  // namespace qnl
