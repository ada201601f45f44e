// Which dropped URIs become paths the page may name, and the event that tells it.
#include "shell/gtk/dropped_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qnl::shell {
namespace {

// Three of the eight survive, in order of first appearance. `%C3%A9` decodes to é and `localhost`
// counts as local, while another host, `%FF` (not UTF-8) and the repeated folder are dropped.
TEST(DroppedFiles, OnlyLocalFileUrisWithUtf8PathsEachOnce) {
  const std::vector<std::string> uris = {
      "file:///home/u/Writing",        "file:///home/u/caf%C3%A9%20notes.md",
      "file://localhost/home/u/a.txt", "file://other-host/home/u/b.txt",
      "https://example.test/c.pdf",    "file:///home/u/bad%FF.md",
      "file:///home/u/Writing",        "not a uri",
  };
  EXPECT_EQ(
      dropped_file_paths(uris),
      (std::vector<std::string>{"/home/u/Writing", "/home/u/caf\u00e9 notes.md", "/home/u/a.txt"}));
  EXPECT_TRUE(dropped_file_paths({}).empty());
}

TEST(DroppedFiles, EventScriptCarriesThePathsAsEscapedJson) {
  EXPECT_EQ(drop_event_script({"/a/\"q\".md", "/b/\u2028\u00e9"}),
            "window.dispatchEvent(new CustomEvent(\"qnl-host-drop\", {detail: "
            "{\"paths\":[\"/a/\\\"q\\\".md\",\"/b/\\u2028\\u00e9\"]}}));");
}

}  // namespace
}  // namespace qnl::shell
