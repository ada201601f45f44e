/*
 * Checks that write_file_atomically replaces a file as a whole, reports failure through its result
 * and leaves no extra files behind. The tests work in a temporary folder of their own, read the
 * target back and count the folder's entries to notice leftovers. The last test lets several
 * threads write one path while the main thread reads it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/atomic_file.h"
#include "test_support.h"

namespace qnl::backend {
namespace {

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Counts the direct entries of the folder, whatever their kind, so a forgotten temporary or a
// newly made subfolder shows up.
size_t files_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
  qnl::testing::TempDir dir;
  const auto file = dir.path() / "record.json";
  // The long write comes first: if the second one wrote over the old bytes in place, the rest of
  // the "a" run would still follow "short".
  ASSERT_TRUE(write_file_atomically(file, std::string(100000, 'a')).ok());
  ASSERT_TRUE(write_file_atomically(file, "short").ok());
  EXPECT_EQ(read_whole(file), "short");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(AtomicFile, ReportsAPathItCannotWriteAndLeavesNothing) {
  qnl::testing::TempDir dir;
  // Missing parent folders are an error and are not created, which the count of zero below
  // confirms.
  const auto written = write_file_atomically(dir.path() / "no" / "such" / "file", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, Error::Kind::read_error);
  EXPECT_NE(written.error().message.find("no/such/file"), std::string::npos)
      << written.error().message;
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Writers of one path at once, each with its own contents: afterwards the file holds exactly
// one writer's bytes (never a mix, never a cut) and no temporary is left.
TEST(AtomicFile, ConcurrentWritersNeverLeaveATornOrMissingFile) {
  struct Case {
    const char* name;
    size_t writers;
    size_t rounds;
    size_t bytes;
  };
  const Case cases[] = {
      {"two writers, small files", 2, 50, 64},
      {"four writers, large files", 4, 8, 1 << 20},
      {"eight writers, one round", 8, 1, 4096},
  };
  for (const Case& c : cases) {
    qnl::testing::TempDir dir;
    const auto file = dir.path() / "adapter.safetensors";
    std::vector<std::string> contents;
    // The contents differ in letter and in length, such as 64 "a" and 65 "b", so a mixed or
    // shortened file equals none of them.
    for (size_t w = 0; w < c.writers; ++w)
      contents.push_back(std::string(c.bytes + w, static_cast<char>('a' + w)));
    // A counter for each writer lets the threads count without a lock. They are read after the
    // join.
    std::vector<int> failures(c.writers, 0);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < c.writers; ++w) {
      // The index is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, w] {
        for (size_t round = 0; round < c.rounds; ++round) {
          if (!write_file_atomically(file, contents[w]).ok()) ++failures[w];
        }
      });
    }
    // A reader meanwhile only ever sees a whole file once the first write landed.
    for (size_t look = 0; look < 200; ++look) {
      // Before the first write lands there is no file, which is not an error.
      if (!std::filesystem::exists(file)) continue;
      const std::string seen = read_whole(file);
      EXPECT_TRUE(std::find(contents.begin(), contents.end(), seen) != contents.end())
          << c.name << ": a reader saw " << seen.size() << " bytes";
    }
    for (auto& t : threads) t.join();
    for (size_t w = 0; w < c.writers; ++w) EXPECT_EQ(failures[w], 0) << c.name;
    const std::string last = read_whole(file);
    EXPECT_TRUE(std::find(contents.begin(), contents.end(), last) != contents.end()) << c.name;
    EXPECT_EQ(files_in(dir.path()), 1u) << c.name;
  }
}

}  // namespace
}  // namespace qnl::backend
