// The text rules of language-model replies: whole sentences near the cap, and the first letter
// in the person's case without breaking acronyms or names.
#include "model/reply_text.h"

#include <gtest/gtest.h>

namespace qnl::model {
namespace {

TEST(ReplyText, LastSentenceEnd) {
  const struct {
    std::string_view text;
    std::string_view whole;
  } cases[] = {
      {"sure. i can do that", "sure."},
      {"really?! ok then i", "really?!"},
      {"no way... but if you", "no way..."},
      {"see /etc/fstab.d first", ""},  // a dot inside a word ends nothing
      {"he said \"go.\" and then", "he said \"go.\""},
      {"first line\nsecond li", "first line"},
      {"done.", "done."},
      {"no end at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.substr(0, last_sentence_end(c.text)), c.whole) << c.text;
  }
}

TEST(ReplyText, LowerFirstLetter) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Sure, why not", "sure, why not"},
      {"  Maybe later", "  maybe later"},
      {"I think so", "i think so"},
      {"I'm around", "i'm around"},
      {"NX works here", "NX works here"},
      {"McCoy said hi", "McCoy said hi"},
      {"already lower", "already lower"},
      {":) Nice", ":) nice"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_first_letter(c.text), c.expected) << c.text;
}

TEST(ReplyText, NormalizedFoldsCaseAndSpace) {
  EXPECT_EQ(normalized("  Hello   THERE\n friend "), "hello there friend");
}

}  // namespace
}  // namespace qnl::model
