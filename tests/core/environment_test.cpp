#include "core/environment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SystemEnvironment, ReadsVariablesOnEveryCall) {
  const Environment& env = system_environment();
  {
    // nullopt removes the variable, which is different from setting it to an empty text.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(env.home(), std::nullopt);
  }
  // A HOME that is set but empty comes back as an empty text, not as nullopt, and a trailing slash
  // is kept.
  for (const char* value : {"", "/h", "/h/"}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(env.home(), std::optional<std::string>(value)) << value;
  }
  {
    ScopedEnv tmpdir("TMPDIR", "/some/where");
    EXPECT_EQ(env.temp_dir(), "/some/where");
  }
  // For TMPDIR, unset and empty mean the same: both must give some non-empty fallback, whose value
  // is left open here.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv tmpdir("TMPDIR", value);
    EXPECT_FALSE(env.temp_dir().empty());
  }
}

TEST(SystemEnvironment, ListingAndMetadata) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "abc");
  fs::create_directory(dir.path() / "sub");
  // The link points at a directory, which lets the checks below tell apart calls that follow links
  // from calls that do not.
  fs::create_symlink(dir.path() / "sub", dir.path() / "link");
  const Environment& env = system_environment();

  Result<DirectoryListing> listing = env.list_directory(dir.path().string());
  ASSERT_TRUE(listing.ok());
  std::vector<std::pair<std::string, EntryType>> entries;
  for (const DirectoryEntry& entry : listing->entries) entries.emplace_back(entry.name, entry.type);
  // The system lists entries in no fixed order, so they are sorted by name before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, EntryType>>{{"a.txt", EntryType::regular},
                                                            {"link", EntryType::other},
                                                            {"sub", EntryType::directory}}));
  // The listing must carry the identity of the directory it read, not a default FileId.
  EXPECT_NE(listing->id, FileId{});

  const auto file = env.metadata((dir.path() / "a.txt").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->size, 3u);
  // metadata follows the link: it reports a directory with the same id as sub, while the listing
  // above gave the link itself the type other. Code that walks directories can rely on this
  // difference.
  const auto link = env.metadata((dir.path() / "link").string());
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->is_directory);
  EXPECT_EQ(link->id, env.metadata((dir.path() / "sub").string())->id);
  EXPECT_FALSE(env.metadata((dir.path() / "missing").string()).has_value());
}

TEST(SystemEnvironment, ListingErrorsCarryTheSystemText) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  const Environment& env = system_environment();
  struct Case {
    const char* name;
    std::string path;
    Error error;
  } cases[] = {
      {"missing", (dir.path() / "none").string(), Error::read_error("No such file or directory")},
      {"not a directory", (dir.path() / "plain").string(), Error::read_error("Not a directory")},
  };
  for (const Case& c : cases) {
    Result<DirectoryListing> listing = env.list_directory(c.path);
    ASSERT_FALSE(listing.ok()) << c.name;
    EXPECT_EQ(listing.error(), c.error) << c.name;
  }
  // Both refusal codes become the same error without a message; another code such as EIO keeps its
  // system text as a read error.
  EXPECT_EQ(listing_error(EACCES), Error::permission_denied());
  EXPECT_EQ(listing_error(EPERM), Error::permission_denied());
  EXPECT_EQ(listing_error(EIO), Error::read_error("Input/output error"));
  // Root may read a directory whatever its mode, so the locked case only makes sense for other
  // users.
  if (::geteuid() != 0) {
    fs::create_directory(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0);
    Result<DirectoryListing> locked = env.list_directory((dir.path() / "locked").string());
    ::chmod((dir.path() / "locked").c_str(), 0700);
    // The mode is already back to 0700 at this point, because a failed ASSERT leaves the test and
    // would keep the directory locked.
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), Error::permission_denied());
  }
}

// Overrides one call and passes the others on.
class FixedHome final : public EnvironmentWrapper {
 public:
  std::optional<std::string> home() const override { return "/fixed"; }
};

TEST(SystemEnvironment, OpensRegularFilesOnlyForReadingInPieces) {
  TempDir dir;
  write_file(dir.path() / "mbox", "0123456789");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const Environment& env = system_environment();
  // A FIFO without a writer would block a plain open; a folder reads as an error.
  EXPECT_EQ(env.open_file((dir.path() / "fifo").string()), nullptr);
  EXPECT_EQ(env.open_file(dir.path().string()), nullptr);
  EXPECT_EQ(env.open_file((dir.path() / "missing").string()), nullptr);

  const std::unique_ptr<FileStream> file = env.open_file((dir.path() / "mbox").string());
  ASSERT_NE(file, nullptr);
  std::string read;
  char piece[4];
  while (const std::optional<size_t> got = file->read(piece, sizeof piece)) {
    if (*got == 0) break;
    read.append(piece, *got);
  }
  EXPECT_EQ(read, "0123456789");
}

TEST(EnvironmentWrapper, PassesOnWhatItDoesNotOverride) {
  ScopedEnv url("QNL_API_URL", "http://h:1/");
  ScopedEnv tmpdir("TMPDIR", "/t");
  const FixedHome env;
  EXPECT_EQ(env.home(), "/fixed");
  // The backend URL loses its trailing slash, so a path starting with a slash can be appended
  // without doubling it.
  EXPECT_EQ(env.backend_url(), "http://h:1");
  EXPECT_EQ(env.temp_dir(), "/t");
}

}  // namespace
}  // namespace qnl
