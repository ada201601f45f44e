// Files that are not a byte-level BPE tokenizer are refused with one clear line; a small valid
// one encodes as its merges say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "text/tokenizer.h"

namespace qnl::lm {
namespace {

using nlohmann::json;

// Bytes a, b, space (Ġ) and c; merges a+b and Ġ+ab; one added token.
json small_tokenizer() {
  // Parsed anew on each call, so a test can edit its document without touching another's. The
  // merges come in both accepted spellings, a string with a space and a list of two, and their
  // order is their rank.
  return json::parse(R"({
    "added_tokens": [{"id": 6, "content": "<|x|>", "special": true}],
    "normalizer": null,
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Digits", "individual_digits": true},
      {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true}]},
    "decoder": {"type": "ByteLevel"},
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "Ġ": 2, "ab": 3, "Ġab": 4, "c": 5},
              "merges": ["a b", ["Ġ", "ab"]]}
  })");
}

TEST(TokenizerFileTest, SmallFileEncodesByItsMerges) {
  auto tokenizer = Tokenizer::parse(small_tokenizer().dump());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  // In the second word a+b has the lower rank and merges first, then Ġ+ab gives 4. The space
  // belongs to the word after it, so the first word stays at 3.
  EXPECT_EQ(tokenizer->encode("ab ab"), (std::vector<int32_t>{3, 4}));
  // The added token is cut out of the text before any merging. "abc" gives ab and c; "ba" stays as
  // two tokens because no merge has b before a.
  EXPECT_EQ(tokenizer->encode("abc<|x|>ba"), (std::vector<int32_t>{3, 5, 6, 1, 0}));
  // A byte with no token is left out and its neighbours merge, as the reference does
  // without an unk token.
  EXPECT_EQ(tokenizer->encode("aZb"), (std::vector<int32_t>{3}));
  EXPECT_EQ(tokenizer->encode(""), std::vector<int32_t>{});
  // Ids without a token, here 99 and -1, add nothing to the text.
  EXPECT_EQ(tokenizer->decode(std::vector<int32_t>{4, 6, 99, -1, 5}), " ab<|x|>c");
  // Six entries in the vocabulary plus the one added token.
  EXPECT_EQ(tokenizer->vocab_size(), 7u);
}

TEST(TokenizerFileTest, InvalidUtf8InTheTextIsEncodedNotRefused) {
  auto document = small_tokenizer();
  // The byte-level alphabet writes byte 0xC3 as this letter, so the vocabulary now has a token for
  // that single byte.
  document["model"]["vocab"]["Ã"] = 7;  // byte 0xC3
  auto tokenizer = Tokenizer::parse(document.dump());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  // 0xC3 opens a two-byte character, but a space follows. The stray byte gets its own token and
  // must not swallow the space, which still merges into id 4.
  EXPECT_EQ(tokenizer->encode("ab\xC3 ab"), (std::vector<int32_t>{3, 7, 4}));
}

TEST(TokenizerFileTest, MalformedFilesAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // null: the text below is the whole file
    std::string text;
    std::string reason;  // part of the message
  };
  // Each edit breaks one thing in an otherwise valid document, so the reason names that fault
  // alone. The document has merges 0 and 1, so an appended one is reported as merge 2; "b a" joins
  // two known tokens into an unknown one; 4000000000 does not fit in an int32_t, whose largest
  // value is 2147483647.
  const Case cases[] = {
      {"broken JSON", nullptr, R"({"model": {"type": "BPE", "vocab": {)", "not valid JSON"},
      {"not an object", nullptr, "[1, 2]", "not a JSON object"},
      {"empty file", nullptr, "", "not valid JSON"},
      {"no model", [](json& d) { d.erase("model"); }, "", "no model"},
      {"model not an object", [](json& d) { d["model"] = "BPE"; }, "", "no model"},
      {"non-BPE model", [](json& d) { d["model"]["type"] = "WordPiece"; }, "",
       "model type \"WordPiece\" is not BPE"},
      {"model without type", [](json& d) { d["model"].erase("type"); }, "", "is not BPE"},
      {"no vocabulary", [](json& d) { d["model"].erase("vocab"); }, "", "no vocabulary"},
      {"vocabulary as a list", [](json& d) { d["model"]["vocab"] = json::array({"a"}); }, "",
       "no vocabulary"},
      {"negative id", [](json& d) { d["model"]["vocab"]["a"] = -1; }, "", "no valid id"},
      {"huge id", [](json& d) { d["model"]["vocab"]["a"] = 4000000000LL; }, "", "no valid id"},
      {"id as text", [](json& d) { d["model"]["vocab"]["a"] = "0"; }, "", "no valid id"},
      {"merge of an unknown token", [](json& d) { d["model"]["merges"].push_back("a z"); }, "",
       "not in the vocabulary"},
      {"merge whose result is unknown", [](json& d) { d["model"]["merges"].push_back("b a"); }, "",
       "not in the vocabulary"},
      {"merge that is not a pair", [](json& d) { d["model"]["merges"].push_back("abc"); }, "",
       "merge 2 is not a pair"},
      {"merge as a number", [](json& d) { d["model"]["merges"].push_back(7); }, "",
       "is not a pair"},
      {"merges not a list", [](json& d) { d["model"]["merges"] = "a b"; }, "", "not a list"},
      {"unknown pre-tokenizer",
       [](json& d) {
         // Replaces only the Digits step. ByteLevel stays last, so the rule about its place does
         // not fire instead.
         d["pre_tokenizer"]["pretokenizers"][0] = {{"type", "Whitespace"}};
       },
       "", "pre-tokenizer \"Whitespace\" is not supported"},
      {"pre-tokenizer without type", [](json& d) { d["pre_tokenizer"] = json::object(); }, "",
       "without a type"},
      {"no pre-tokenizer", [](json& d) { d["pre_tokenizer"] = nullptr; }, "", "no pre-tokenizer"},
      {"no ByteLevel step",
       [](json& d) {
         // Replaces the whole sequence by one supported step, so the missing ByteLevel is the only
         // thing wrong.
         d["pre_tokenizer"] = {{"type", "Digits"}, {"individual_digits", true}};
       },
       "", "no ByteLevel"},
      {"ByteLevel not last",
       [](json& d) {
         auto& steps = d["pre_tokenizer"]["pretokenizers"];
         // Both steps stay valid by themselves; only their order is now wrong.
         std::swap(steps[0], steps[1]);
       },
       "", "must be the last"},
      {"Split with a broken regex",
       [](json& d) {
         // The group is never closed, so the expression fails when the tokenizer is parsed and not
         // later, at the first encode.
         d["pre_tokenizer"]["pretokenizers"][0] = {
             {"type", "Split"}, {"pattern", {{"Regex", "(ab"}}}, {"behavior", "Isolated"}};
       },
       "", "does not compile"},
      {"Split without a pattern",
       [](json& d) {
         d["pre_tokenizer"]["pretokenizers"][0] = {{"type", "Split"}, {"behavior", "Isolated"}};
       },
       "", "without a pattern"},
      {"Split with an unknown behavior",
       [](json& d) {
         // The pattern is a valid plain string, which leaves the behavior as the only fault.
         d["pre_tokenizer"]["pretokenizers"][0] = {
             {"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}};
       },
       "", "unknown Split behavior \"Sideways\""},
      {"a normalizer",
       [](json& d) {
         d["normalizer"] = {{"type", "NFKC"}};
       },
       "", "normalizer \"NFKC\" is not supported"},
      {"a decoder of another kind",
       [](json& d) {
         d["decoder"] = {{"type", "WordPiece"}};
       },
       "", "decoder is not ByteLevel"},
      {"byte fallback", [](json& d) { d["model"]["byte_fallback"] = true; }, "", "byte_fallback"},
      {"added token without id", [](json& d) { d["added_tokens"][0].erase("id"); }, "",
       "added token"},
      {"added tokens not a list", [](json& d) { d["added_tokens"] = json::object(); }, "",
       "added_tokens is not a list"},
      {"unknown unk token", [](json& d) { d["model"]["unk_token"] = "<unk>"; }, "", "unk_token"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // An empty std::function tests false, so cases with a null edit pass their text through as the
    // whole file, including the empty one.
    if (c.edit) {
      auto document = small_tokenizer();
      c.edit(document);
      text = document.dump();
    }
    const auto tokenizer = Tokenizer::parse(text);
    // Ends the test at the first file wrongly accepted: there would be no error to read below.
    ASSERT_FALSE(tokenizer.ok()) << c.name;
    const std::string& message = tokenizer.error().message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    // rfind at position 0 asks for the prefix at the very start. parse is given no path, so it
    // puts this fixed name before its reason.
    EXPECT_EQ(message.rfind("tokenizer.json: ", 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
  }
}

TEST(TokenizerFileTest, LoadNamesTheFileItCannotRead) {
  testing::TempDir dir;
  const auto missing = Tokenizer::load(dir.path() / "tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("tokenizer.json: cannot open"), std::string::npos);
  qnl::testing::write_file(dir.path() / "bad.json", "{");
  // The message carries two names: load puts the path it was given in front of the line that parse
  // produced.
  const auto bad = Tokenizer::load(dir.path() / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("bad.json: tokenizer.json: not valid JSON"),
            std::string::npos);
}

}  // namespace
}  // namespace qnl::lm
