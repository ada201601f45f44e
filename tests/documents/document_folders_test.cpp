#include "ingest/documents/document_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/documents/documents_upload.h"
#include "raw_http_server.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::RawHttpServer;
using testing::RawRequest;
using testing::RawResponse;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The paths of `found`, relative to `root`.
std::vector<std::string> relative(const std::vector<std::string>& found, const fs::path& root) {
  std::vector<std::string> names;
  names.reserve(found.size());
  for (const std::string& path : found) names.push_back(fs::path(path).lexically_relative(root));
  return names;
}

TEST(DocumentFolders, FolderGivesItsDocumentsByNameOnceEach) {
  TempDir dir;
  const fs::path top = dir.path() / "Writing";
  write_file(top / "b.md", "b");
  write_file(top / "a.PDF", "a");
  write_file(top / "skip.png", "x");
  write_file(top / "no-extension", "x");
  write_file(top / ".hidden.txt", "x");
  write_file(top / ".git" / "notes.txt", "x");
  write_file(top / "letters" / "one.docx", "1");
  write_file(top / "letters" / "two.txt", "2");
  write_file(dir.path() / "outside.txt", "o");
  // A link to an ancestor (a loop), a second link to a folder and to a file already taken.
  fs::create_directory_symlink(top, top / "letters" / "loop");
  fs::create_directory_symlink(top / "letters", top / "z-again");
  fs::create_symlink(top / "b.md", top / "c-same.md");
  fs::create_symlink(dir.path() / "outside.txt", top / "d-linked.txt");

  auto found = expand_document_paths({top.string()}, system_environment());
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(relative(*found, top),
            (std::vector<std::string>{"a.PDF", "b.md", "d-linked.txt", "letters/one.docx",
                                      "letters/two.txt"}));
}

TEST(DocumentFolders, GivenPathsKeepTheirOrderAndFilesAreNotRepeated) {
  TempDir dir;
  write_file(dir.path() / "f" / "in.md", "x");
  write_file(dir.path() / "lone.png", "x");
  const std::string folder = (dir.path() / "f").string();
  const std::string inside = (dir.path() / "f" / "in.md").string();
  const std::string lone = (dir.path() / "lone.png").string();
  const std::string missing = (dir.path() / "missing.pdf").string();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  } cases[] = {
      // A file the user named is taken whatever its extension; the upload reports a bad one.
      {"files as given", {lone, missing}, {lone, missing}},
      {"a file, then its folder", {inside, folder}, {inside}},
      {"a folder, then a file in it", {folder, inside}, {inside}},
      {"a folder twice", {folder, lone, folder}, {inside, lone}},
      {"a file twice is sent twice", {lone, lone}, {lone, lone}},
      {"an empty list", {}, {}},
  };
  for (const auto& c : cases) {
    auto found = expand_document_paths(c.paths, system_environment());
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(*found, c.expected) << c.name;
  }
}

// A file named after the depth of its folder, "at-3.txt".
fs::path depth_file(uint32_t depth) {
  std::string name = "at-";
  name += std::to_string(depth);
  name += ".txt";
  return name;
}

TEST(DocumentFolders, DepthIsBounded) {
  TempDir dir;
  fs::path deepest = dir.path() / "top";
  for (uint32_t depth = 1; depth <= DOCUMENT_FOLDER_MAX_DEPTH + 1; ++depth) {
    deepest /= "d";
    deepest += std::to_string(depth);
    write_file(deepest / depth_file(depth), "x");
  }
  auto found = expand_document_paths({(dir.path() / "top").string()}, system_environment());
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), DOCUMENT_FOLDER_MAX_DEPTH);
  EXPECT_EQ(fs::path(found->back()).filename(), depth_file(DOCUMENT_FOLDER_MAX_DEPTH));
}

// The given folder cannot be listed: its error; a folder below it: passed over.
class UnlistableEnvironment : public EnvironmentWrapper {
 public:
  explicit UnlistableEnvironment(std::string refused) : refused_(std::move(refused)) {}
  Result<DirectoryListing> list_directory(const std::string& path) const override {
    if (path == refused_) return Error::permission_denied();
    return EnvironmentWrapper::list_directory(path);
  }

 private:
  std::string refused_;
};

TEST(DocumentFolders, UnlistableFolders) {
  TempDir dir;
  write_file(dir.path() / "top" / "a.md", "a");
  write_file(dir.path() / "top" / "locked" / "b.md", "b");
  const std::string top = (dir.path() / "top").string();

  auto refused_top = expand_document_paths({top}, UnlistableEnvironment(top));
  ASSERT_FALSE(refused_top.ok());
  EXPECT_EQ(refused_top.error().kind, Error::Kind::permission_denied);

  auto refused_below = expand_document_paths({top}, UnlistableEnvironment(top + "/locked"));
  ASSERT_TRUE(refused_below.ok());
  EXPECT_EQ(relative(*refused_below, top), (std::vector<std::string>{"a.md"}));
}

TEST(UploadDocuments, FolderUploadsEachDocumentInItAndAnEmptyOneNothing) {
  RawHttpServer server([](size_t, const RawRequest&) {
    return RawResponse{200, R"({"raw_items_ingested":2})"};
  });
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir dir;
  write_file(dir.path() / "dropped" / "one.md", "# one\n");
  write_file(dir.path() / "dropped" / "sub" / "two.txt", "two\n");
  write_file(dir.path() / "dropped" / "photo.jpg", "x");
  fs::create_directory(dir.path() / "empty");

  auto report = upload_documents("u", {(dir.path() / "dropped").string()});
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->items_ingested, 4u);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].body.find("filename=\"one.md\""), std::string::npos);
  EXPECT_NE(server.requests()[1].body.find("filename=\"two.txt\""), std::string::npos);

  auto empty = upload_documents("u", {(dir.path() / "empty").string()});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->items_ingested, 0u);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace qnl
