/*
 * Checks how collect_note_files walks the notes folders, how notes_roots picks those folders and
 * how file names are split into stem and extension. Several walk tests build real trees with links
 * and deep folders, then compare the paths found, made relative to a base folder. Listing order on
 * a real disk is not fixed, so where a file has several paths they accept whichever was met first.
 * The tests of exact order and of failures use a FakeEnvironment, which answers from maps filled
 * beforehand.
 */
#include "ingest/notes/notes_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Built by appending: g++ 12 warns falsely on "literal" + std::string under -O2.
std::string numbered(std::string_view prefix, int i, std::string_view suffix = "") {
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

// The result is a set, which hides duplicates, so tests that care about them also check the size
// of the found list. lexically_relative works on the text alone, so a path found through a link
// keeps the name of the link.
std::set<std::string> relative_to(const fs::path& base, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(fs::path(p).lexically_relative(base).string());
  return out;
}

TEST(FileNameParts, ExtensionAndStem) {
  // A name without a dot, or with only a leading one as in .ideas, has no extension: nullopt. A
  // dot at the end gives an empty extension, which is a different result. The last dot decides, so
  // a.b.txt splits into a.b and txt, and case is kept.
  struct Case {
    const char* name;
    std::optional<std::string_view> extension;
    std::string_view stem;
  } cases[] = {
      {"meeting-notes.md", "md", "meeting-notes"},
      {"a.b.txt", "txt", "a.b"},
      {"notes", std::nullopt, "notes"},
      {".ideas", std::nullopt, ".ideas"},
      {".ideas.md", "md", ".ideas"},
      {"trailing.", "", "trailing"},
      {"Readme.MD", "MD", "Readme"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
  }
}

// One tree holding every rule of the walk; each entry says whether it is collected.
TEST(CollectNoteFiles, AppliesNameExtensionSizeAndDepthRules) {
  TempDir home;
  const fs::path root = home.path() / "Notes";
  // A file to create with size bytes, and whether the walk must return it. Case is ignored for
  // extensions and for skipped folder names, but the whole folder name has to match: Build is
  // skipped, builds is not. A folder called folder.md is walked like any other.
  struct Entry {
    const char* path;
    size_t size;
    bool collected;
  } entries[] = {
      {"Readme.MD", 10, true},
      {"notes.Md", 10, true},
      {"diary.markdown", 10, true},
      {"draft.mdx", 10, true},
      {"plain.txt", 10, true},
      {"report.RTF", 10, true},
      {"a.b.txt", 10, true},
      {"notes", 10, false},
      {".ideas.md", 10, false},
      {"photo.png", 10, false},
      {"md", 10, false},
      {"empty.md", 0, false},
      {"exact.md", NOTE_MAX_BYTES, true},
      {"over.md", NOTE_MAX_BYTES + 1, false},
      {"Build/in.md", 10, false},
      {"NODE_MODULES/in.md", 10, false},
      {"Library/in.md", 10, false},
      {"library/in.md", 10, false},
      {".obsidian/in.md", 10, false},
      {"Target/in.md", 10, false},
      {"__PYCACHE__/in.md", 10, false},
      {"builds/in.md", 10, true},
      {"caf\xE9.md", 10, true},
      {"d1/d2/d3/d4/d5/d6/deep6.md", 10, true},
      {"d1/d2/d3/d4/d5/d6/d7/deep7.md", 10, false},
      {"folder.md/inner.txt", 10, true},
  };
  for (const auto& e : entries) write_file(root / e.path, std::string(e.size, 'x'));
  fs::create_directory_symlink(root / "d1", root / "linked");  // followed: linked/... counts
  fs::create_symlink(root / "plain.txt", root / "alias.md");
  fs::create_symlink(root / "missing.md", root / "dangling.md");

  // Through the link d6 still sits at depth 6; a file link counts like its target; a dangling
  // one is passed over. A file reached under two paths is collected once, under whichever
  // path the listing order meets first.
  std::set<std::string> expected;
  for (const auto& e : entries) {
    if (e.collected) expected.insert(e.path);
  }
  const std::pair<std::string, std::string> same_files[] = {
      {"d1/d2/d3/d4/d5/d6/deep6.md", "linked/d2/d3/d4/d5/d6/deep6.md"}, {"plain.txt", "alias.md"}};
  const auto found = collect_note_files({root.string()}, NOTES_LIMIT);
  std::set<std::string> got = relative_to(root, found);
  // Exactly one path of each pair must be found, whichever it is. Both are then taken out of got,
  // and the first out of expected, since the second was never an entry; what is left has to match
  // exactly.
  for (const auto& [first, second] : same_files) {
    EXPECT_EQ(got.count(first) + got.count(second), 1u) << first;
    got.erase(first);
    got.erase(second);
    expected.erase(first);
  }
  EXPECT_EQ(got, expected);
  // One path for each pair is added back to what is left in expected: 10 + 2 = 12 files.
  EXPECT_EQ(found.size(), expected.size() + std::size(same_files)) << "no path twice";
}

TEST(CollectNoteFiles, LinkedSubtreeIsBoundedByDepthFromTheRoot) {
  TempDir home;
  const fs::path root = home.path() / "Notes";
  write_file(root / "a/b/c/d/e/f/g/x.md", "x");  // x.md directly inside depth 7
  // On its direct path g is seven folders below the root and out of reach, as folders are walked
  // down to depth 6. Through short the same folder is at depth 1. Meeting it too deep first must
  // not keep it from being walked by the shorter path.
  fs::create_directory_symlink(root / "a/b/c/d/e/f/g", root / "short");
  EXPECT_EQ(relative_to(root, collect_note_files({root.string()}, NOTES_LIMIT)),
            std::set<std::string>{"short/x.md"});
}

TEST(CollectNoteFiles, SymlinkCyclesEndWithoutRepeatingFiles) {
  TempDir home;
  const fs::path root = home.path() / "Notes";
  write_file(root / "a.md", "a");
  write_file(root / "sub/b.md", "b");
  // Many links back up: bounded only by depth, this would list the tree 12^6 times.
  for (int i = 0; i < 6; ++i) {
    fs::create_directory_symlink(root, root / numbered("up", i));
    fs::create_directory_symlink(root, root / "sub" / numbered("top", i));
  }
  fs::create_directory_symlink(root / "sub", root / "sub" / "self");
  const auto found = collect_note_files({root.string()}, NOTES_LIMIT);
  EXPECT_EQ(relative_to(root, found), (std::set<std::string>{"a.md", "sub/b.md"}));
  EXPECT_EQ(found.size(), 2u);
}

TEST(CollectNoteFiles, LatticeOfLinksCollectsEachFileOnce) {
  TempDir home;
  const fs::path documents = home.path() / "Documents";
  const fs::path notes = home.path() / "Notes";
  // Every level links eight times to the next: 8^5 paths lead to the last level's note, far
  // more than the cap, and none of the links closes a cycle.
  constexpr int kLevels = 6;
  // Each level gets one note and, except for the last, eight links to the next level. If the many
  // paths to a note were counted one by one, they would use up the cap before Notes is walked.
  for (int level = 0; level < kLevels; ++level) {
    const fs::path dir = documents / numbered("level", level);
    write_file(dir / numbered("note", level, ".md"), "n");
    if (level + 1 == kLevels) continue;
    fs::create_directories(documents / numbered("level", level + 1));
    for (int link = 0; link < 8; ++link) {
      fs::create_directory_symlink(documents / numbered("level", level + 1),
                                   dir / numbered("k", link));
    }
  }
  write_file(notes / "real.txt", "r");
  write_file(documents / "hard.md", "h");
  // Two names of one file, so only one may be collected. Which one depends on listing order, so
  // the loop below counts them without naming them.
  fs::create_hard_link(documents / "hard.md", documents / "hard-again.md");
  const auto found = collect_note_files({documents.string(), notes.string()}, NOTES_LIMIT);
  std::set<std::string> relative;
  size_t hard = 0;
  for (const std::string& path : found) {
    const std::string rel = fs::path(path).lexically_relative(home.path()).string();
    if (rel.find("hard") != std::string::npos) {
      ++hard;
      continue;
    }
    // The path a note is found under depends on listing order; its level and name do not.
    const std::string name = fs::path(rel).filename().string();
    // real.txt keeps its folder to prove that the second root was walked; the level notes are
    // compared by file name alone.
    relative.insert(name == "real.txt" ? rel : name);
  }
  std::set<std::string> names{"Notes/real.txt"};
  for (int level = 0; level < kLevels; ++level) names.insert(numbered("note", level, ".md"));
  EXPECT_EQ(relative, names);
  EXPECT_EQ(hard, 1u) << "a hard link is the same file";
  // Six level notes, real.txt and one of the two hard-linked names: 6 + 2 = 8.
  EXPECT_EQ(found.size(), kLevels + 2u) << "no file twice";
}

TEST(CollectNoteFiles, LimitStopsTheWholeWalkAcrossRoots) {
  TempDir home;
  const fs::path first = home.path() / "Documents";
  const fs::path second = home.path() / "Notes";
  write_file(first / "one.md", "1");
  write_file(first / "two.md", "2");
  for (int i = 0; i < 5; ++i) write_file(second / numbered("n", i, ".md"), "n");
  const std::vector<std::string> roots = {first.string(), second.string()};

  // How many files must come from each root for a limit. The roots share the cap: a limit of 3
  // takes both files of Documents and leaves room for one of the five in Notes, and 100 finds just
  // the 7 that exist.
  struct Case {
    uint64_t limit;
    size_t from_first;
    size_t from_second;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {7, 2, 5}, {100, 2, 5}};
  for (const auto& c : cases) {
    const auto found = collect_note_files(roots, c.limit);
    const auto in_first =
        static_cast<size_t>(std::count_if(found.begin(), found.end(), [&](const auto& p) {
          return p.rfind(first.string(), 0) == 0;
        }));
    EXPECT_EQ(in_first, c.from_first) << "limit " << c.limit;
    EXPECT_EQ(found.size() - in_first, c.from_second) << "limit " << c.limit;
  }
}

// A file system held in memory, so listing order and failures are chosen by the test.
class FakeEnvironment : public EnvironmentWrapper {
 public:
  // Adds a directory, or replaces its listing, under a fresh number, so that no two directories
  // carry the same identity. The size entry is dropped because a path should be either a directory
  // or a file.
  void directory(const std::string& path, std::vector<DirectoryEntry> entries) {
    listings_[path] = {{0, next_inode_++}, std::move(entries)};
    sizes_.erase(path);
  }
  void file(const std::string& path, uint64_t size) { sizes_[path] = size; }
  void unlistable(const std::string& path) { unlistable_.insert(path); }

  // ENOENT is checked first, so unlistable has an effect only on a path that was also given to
  // directory.
  Result<DirectoryListing> list_directory(const std::string& path) const override {
    const auto it = listings_.find(path);
    if (it == listings_.end()) return listing_error(ENOENT);
    if (unlistable_.count(path)) return listing_error(EACCES);
    return it->second;
  }
  // Directories are looked up first, and an unlistable one still answers here; it fails only when
  // listed. The last member is left empty for every path, and the tests still expect such files to
  // be collected separately.
  std::optional<PathMetadata> metadata(const std::string& path) const override {
    if (listings_.count(path)) return PathMetadata{true, 4096, {}};
    const auto it = sizes_.find(path);
    if (it == sizes_.end()) return std::nullopt;  // vanished, or never there
    return PathMetadata{false, it->second, {}};
  }

 private:
  std::map<std::string, DirectoryListing> listings_;
  std::map<std::string, uint64_t> sizes_;
  std::set<std::string> unlistable_;
  uint64_t next_inode_ = 1;
};

TEST(CollectNoteFiles, FilesInListingOrderAndLastPushedDirectoryNext) {
  FakeEnvironment fake;
  // For entries marked other the listing does not settle the kind, so metadata decides: sub2 is a
  // directory and c.md a file. The files of /r are taken first, while sub1 and sub2 wait as on a
  // stack. sub2 comes off first and pushes deeper, which is walked before sub1.
  fake.directory("/r", {{"a.md", EntryType::regular},
                        {"sub1", EntryType::directory},
                        {"b.md", EntryType::regular},
                        {"sub2", EntryType::other},
                        {"c.md", EntryType::other}});
  fake.directory("/r/sub1", {{"s1.md", EntryType::regular}});
  fake.directory("/r/sub2", {{"s2.md", EntryType::regular}, {"deeper", EntryType::directory}});
  fake.directory("/r/sub2/deeper", {{"d.md", EntryType::regular}});
  for (const char* f :
       {"/r/a.md", "/r/b.md", "/r/c.md", "/r/sub1/s1.md", "/r/sub2/s2.md", "/r/sub2/deeper/d.md"}) {
    fake.file(f, 5);
  }
  EXPECT_EQ(collect_note_files({"/r"}, NOTES_LIMIT, fake),
            (std::vector<std::string>{"/r/a.md", "/r/b.md", "/r/c.md", "/r/sub2/s2.md",
                                      "/r/sub2/deeper/d.md", "/r/sub1/s1.md"}));
}

TEST(CollectNoteFiles, FailuresArePassedOverSilently) {
  FakeEnvironment fake;
  // locked cannot be listed, vanished.md and gone-link.md have no metadata, and /missing-root has
  // no listing. None of these may end the walk or hide kept.md and the folder open.
  fake.directory("/r", {{"locked", EntryType::directory},
                        {"vanished.md", EntryType::regular},
                        {"gone-link.md", EntryType::other},
                        {"kept.md", EntryType::regular},
                        {"open", EntryType::directory}});
  fake.directory("/r/locked", {{"secret.md", EntryType::regular}});
  fake.unlistable("/r/locked");
  fake.directory("/r/open", {{"inner.md", EntryType::regular}});
  // The file has metadata of its own, so it is the failed listing of its folder that keeps it out.
  fake.file("/r/locked/secret.md", 5);
  fake.file("/r/kept.md", 5);
  fake.file("/r/open/inner.md", 5);
  EXPECT_EQ(collect_note_files({"/r", "/missing-root"}, NOTES_LIMIT, fake),
            (std::vector<std::string>{"/r/kept.md", "/r/open/inner.md"}));
}

TEST(NotesRoots, ExistingFoldersInFixedOrder) {
  TempDir home;
  // For all three folders, present is in another order than expected, so the result must not
  // follow the order of creation.
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> expected;
  } cases[] = {
      {"none", {}, {}},
      {"desktop only", {"Desktop"}, {"Desktop"}},
      {"all three", {"Notes", "Desktop", "Documents"}, {"Documents", "Desktop", "Notes"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.present) fs::create_directory(dir.path() / name);
    ScopedEnv env("HOME", dir.path().string());
    std::vector<std::string> expected;
    for (const auto& name : c.expected) expected.push_back((dir.path() / name).string());
    EXPECT_EQ(notes_roots(), expected) << c.name;
  }
  // A root need not be a directory: a plain file named Notes still counts, then fails to list.
  write_file(home.path() / "Notes", "not a folder");
  // The slash at the end of HOME must not show up doubled in the root.
  ScopedEnv env("HOME", home.path().string() + "/");
  EXPECT_EQ(notes_roots(), std::vector<std::string>{(home.path() / "Notes").string()});
}

TEST(NotesRoots, UnsetOrEmptyHomeHasNoRoots) {
  TempDir cwd_like;
  fs::create_directory(cwd_like.path() / "Documents");
  // An empty HOME could turn a root into a relative name such as Documents. The working directory
  // is moved to a folder that has one, so such a root would exist and fail the test.
  const auto previous = fs::current_path();
  fs::current_path(cwd_like.path());
  for (const std::optional<std::string>& home :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv env("HOME", home);
    EXPECT_TRUE(notes_roots().empty()) << (home ? "empty" : "unset");
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow and before cwd_like goes out of scope.
  fs::current_path(previous);
}

}  // namespace
}  // namespace qnl
