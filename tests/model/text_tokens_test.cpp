/*
 * Checks how text is cut into tokens, sentences and search terms, and how tokens are put back
 * together as text. Two helpers turn a token list into a string, one through the library's own
 * join rule and one as a marked listing, so that expected results can be written as plain text.
 * Splitting and joining are checked on the same tokens, which ties the glue marks to the spacing
 * they must reproduce.
 */
#include "model/text_tokens.h"

#include <gtest/gtest.h>

namespace qnl::model {
namespace {

std::string joined(const std::vector<Token>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The join rule needs to know whether a piece comes first or follows a line break, since that
    // decides the space before it. The test i > 0 must come first, because it keeps tokens[i - 1]
    // from being read for the first token.
    out += join_piece(i == 0, i > 0 && tokens[i - 1].text == kLineBreak, tokens[i].text,
                      tokens[i].glued);
  }
  return out;
}

// A glued token attaches to the piece on its left without a space. "(maybe) later" is listed as
// "(|+maybe|+)|later": both "maybe" and ")" are glued, while "later" gets a space.
std::string listed(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += '|';
    if (t.glued) out += '+';
    out += t.text;
  }
  return out;
}

TEST(TextTokens, MessageTokensAndJoin) {
  struct Case {
    const char* name;
    std::string text;
    std::string tokens;  // "+" marks a glued token, "|" separates
    std::string rejoined;
  };
  const Case cases[] = {
      {"words and comma", "hey, you there?", "hey|+,|you|there|+?", "hey, you there?"},
      {"apostrophe stays in the word", "don't go", "don't|go", "don't go"},
      {"punctuation run is one token", "what?! no...", "what|+?!|no|+...", "what?! no..."},
      {"smiley", "ok :) see you", "ok|:)|see|you", "ok :) see you"},
      {"line breaks collapse to one", "one\n\n\ntwo", "one|\n|two", "one\ntwo"},
      {"leading and trailing breaks dropped", "\n\nhi\n", "hi", "hi"},
      {"brackets", "(maybe) later", "(|+maybe|+)|later", "(maybe) later"},
      {"extra spaces collapse", "  a   b  ", "a|b", "a b"},
      {"case kept", "Hey I", "Hey|I", "Hey I"},
      {"empty", "", "", ""},
      {"only spaces", " \t ", "", ""},
      {"command option keeps its dash", "sudo dpkg -i foo.deb", "sudo|dpkg|-i|foo.deb",
       "sudo dpkg -i foo.deb"},
      {"long option", "apt-get --purge remove x", "apt-get|--purge|remove|x",
       "apt-get --purge remove x"},
      {"hyphenated words stay one", "install linux-image-generic", "install|linux-image-generic",
       "install linux-image-generic"},
      {"web address whole, full stop apart", "see https://example.org/wiki/Foo_bar?x=1.",
       "see|https://example.org/wiki/Foo_bar?x=1|+.", "see https://example.org/wiki/Foo_bar?x=1."},
      {"file path", "edit /etc/apt/sources.list now", "edit|/etc/apt/sources.list|now",
       "edit /etc/apt/sources.list now"},
      {"text face with a letter", "ok :D thanks", "ok|:D|thanks", "ok :D thanks"},
      {"emoji", "great \xF0\x9F\x91\x8D", "great|\xF0\x9F\x91\x8D", "great \xF0\x9F\x91\x8D"},
      {"minus between numbers", "5-3", "5-3", "5-3"},
  };
  auto tokenizer = Tokenizer::create();
  ASSERT_TRUE(tokenizer.ok());
  for (const Case& c : cases) {
    const auto tokens = tokenizer->message_tokens(c.text);
    EXPECT_EQ(listed(tokens), c.tokens) << c.name;
    // The rejoined text differs from the input only in white space: runs of spaces or line breaks
    // shrink to one, and those at either end vanish.
    EXPECT_EQ(joined(tokens), c.rejoined) << c.name;
  }
}

TEST(TextTokens, InvalidUtf8AndBlobsNeverLeakIntoTokens) {
  auto tokenizer = Tokenizer::create();
  ASSERT_TRUE(tokenizer.ok());
  const auto tokens =
      tokenizer->message_tokens("ok \xff\xfe bye " + std::string(200, 'x') + " end");
  std::string all;
  // The space after each token keeps neighbours apart, so the search for a long run of x below
  // cannot match across two tokens.
  for (const Token& t : tokens) all += t.text + " ";
  EXPECT_EQ(all.find('\xff'), std::string::npos);
  // No run of 49 may remain, so whatever is kept of the 200 letters must be in pieces of at most
  // 48. The words after the bad bytes and after the long run must still come through.
  EXPECT_EQ(all.find(std::string(49, 'x')), std::string::npos);
  EXPECT_NE(all.find("bye"), std::string::npos);
  EXPECT_NE(all.find("end"), std::string::npos);
}

TEST(TextTokens, SentencesSplitAtLineBreaksAndSentenceEnds) {
  auto tokenizer = Tokenizer::create();
  ASSERT_TRUE(tokenizer.ok());
  // The input holds a full stop before a space, a "!" directly before a line break, which must
  // give one split and no empty sentence, a line ended only by its break, and a dot inside "v2.1"
  // that must not split.
  const auto sentences = tokenizer->sentences("First one. Second one!\nA list line\nv2.1 stays");
  std::vector<std::string> texts;
  for (const auto& s : sentences) texts.push_back(joined(s));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"First one.", "Second one!", "A list line", "v2.1 stays"}));
}

TEST(TextTokens, TermsAreCaseFoldedWordsOnly) {
  auto tokenizer = Tokenizer::create();
  ASSERT_TRUE(tokenizer.ok());
  // Case folding turns "ß" into "ss", so both spellings of the street give the same term. Repeats
  // are kept in text order, and punctuation yields no term.
  EXPECT_EQ(tokenizer->terms("Dinner at 8? STRASSE, Straße!"),
            (std::vector<std::string>{"dinner", "at", "8", "strasse", "strasse"}));
}

}  // namespace
}  // namespace qnl::model
