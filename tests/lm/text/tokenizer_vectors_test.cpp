// Our ids must be the reference library's for every text of the table (the vectors come from
// make_tokenizer_vectors.py over the committed hub tokenizer.json).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/unicode_text.h"
#include "text/tokenizer.h"

namespace qnl::lm {
namespace {

const std::string kFixtures = QNL_LM_TEXT_FIXTURES;

// An unreadable file comes back empty; for the vectors the JSON parser then throws on the empty
// text.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The tokenizer file and the vectors are loaded once for the suite and shared through static
// pointers, so the word cache also carries over from test to test. Tests must therefore not change
// the shared documents; the variants test edits a copy.
class TokenizerVectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokenizer_file_ =
        new std::string(read_text(kFixtures + "/smollm2-135m-instruct.tokenizer.json"));
    vectors_ =
        new nlohmann::json(nlohmann::json::parse(read_text(kFixtures + "/tokenizer_vectors.json")));
    auto loaded = Tokenizer::parse(*tokenizer_file_);
    // On failure this returns from the function, so the value is moved out below only when there
    // is one.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    tokenizer_ = new Tokenizer(std::move(loaded).value());
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete vectors_;
    delete tokenizer_file_;
  }
  static std::vector<int32_t> ids_of(const nlohmann::json& entry) {
    return entry["ids"].get<std::vector<int32_t>>();
  }

  static inline std::string* tokenizer_file_ = nullptr;
  static inline nlohmann::json* vectors_ = nullptr;
  static inline Tokenizer* tokenizer_ = nullptr;
};

TEST_F(TokenizerVectorsTest, IdsMatchTheReference) {
  // Without a minimum, an empty or cut table would let the loops over the cases pass without
  // checking anything.
  ASSERT_GT((*vectors_)["cases"].size(), 40u);
  for (const auto& entry : (*vectors_)["cases"]) {
    const auto text = entry["text"].get<std::string>();
    EXPECT_EQ(tokenizer_->encode(text), ids_of(entry)) << entry["name"];
  }
}

TEST_F(TokenizerVectorsTest, SecondEncodeFromTheWordCacheIsTheSame) {
  for (const auto& entry : (*vectors_)["cases"]) {
    const auto text = entry["text"].get<std::string>();
    (void)tokenizer_->encode(text);
    // The encode above has filled the cache with this text's words, so this one must give the same
    // ids from it.
    EXPECT_EQ(tokenizer_->encode(text), ids_of(entry)) << entry["name"];
  }
}

TEST_F(TokenizerVectorsTest, ThreadsSharingOneTokenizerGetTheSameIds) {
  // The word cache is shared: encodes from several threads must neither race nor mix words.
  constexpr std::size_t kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> mismatches{0};
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& cases = (*vectors_)["cases"];
      for (std::size_t round = 0; round < 3 * cases.size(); ++round) {
        // Each thread walks the table three times, starting 7 cases after the one before it (0, 7,
        // 14, 21, modulo the table size), so different words are encoded at the same moment and
        // each thread also meets words that another has cached.
        const auto& entry = cases[(round + (t * 7)) % cases.size()];
        if (tokenizer_->encode(entry["text"].get<std::string>()) != ids_of(entry)) ++mismatches;
      }
    });
  }
  // All threads must be joined before the counter is read and before the locals they refer to go
  // away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(TokenizerVectorsTest, DecodeGivesTheTextBack) {
  for (const auto& entry : (*vectors_)["cases"]) {
    EXPECT_EQ(tokenizer_->decode(ids_of(entry)), entry["text"].get<std::string>()) << entry["name"];
  }
}

TEST_F(TokenizerVectorsTest, StreamDecodingGivesWholeCharactersThatAddUpToTheText) {
  for (const auto& entry : (*vectors_)["cases"]) {
    // A new decoder for each case, since it keeps unfinished bytes between pushes.
    TokenStreamDecoder stream(*tokenizer_);
    std::string joined;
    for (const int32_t id : ids_of(entry)) {
      const std::string piece = stream.push(id);
      EXPECT_TRUE(is_valid_utf8(piece)) << entry["name"];
      joined += piece;
    }
    // Whatever the decoder still holds comes out here; without it the end of a text could be
    // missing.
    joined += stream.finish();
    EXPECT_EQ(joined, entry["text"].get<std::string>()) << entry["name"];
  }
}

TEST_F(TokenizerVectorsTest, OtherPreTokenizersAndOptionsMatchTheReference) {
  const auto original = nlohmann::json::parse(*tokenizer_file_);
  for (const auto& variant : (*vectors_)["variants"]) {
    // A fresh copy for each variant, so the changes of one do not carry over into the next.
    auto document = original;
    for (const auto& [key, value] : variant["changes"].items()) {
      if (key == "model") {
        // Model options are set one by one, because replacing the whole object would drop the
        // vocabulary and merges. Other keys are replaced as a whole.
        for (const auto& [option, setting] : value.items()) document["model"][option] = setting;
      } else {
        document[key] = value;
      }
    }
    auto tokenizer = Tokenizer::parse(document.dump());
    ASSERT_TRUE(tokenizer.ok()) << variant["name"] << ": " << tokenizer.error().message;
    for (const auto& entry : variant["cases"]) {
      EXPECT_EQ(tokenizer->encode(entry["text"].get<std::string>()), ids_of(entry))
          << variant["name"] << ": " << entry["text"];
    }
  }
}

TEST_F(TokenizerVectorsTest, SpecialTokensAndVocabularySize) {
  EXPECT_EQ(tokenizer_->vocab_size(), 49152u);
  EXPECT_EQ(tokenizer_->token_id("<|endoftext|>"), 0);
  EXPECT_EQ(tokenizer_->token_id("<|im_start|>"), 1);
  EXPECT_EQ(tokenizer_->token_id("<|im_end|>"), 2);
  // Tokens are looked up by their byte-level spelling, in which Ġ stands for the space before the
  // word.
  EXPECT_EQ(tokenizer_->token_id("Ġthe").has_value(), true);
  EXPECT_EQ(tokenizer_->token_id("no such token"), std::nullopt);
}

TEST_F(TokenizerVectorsTest, StreamDecoderHoldsBackAPartialCharacterAndFlagsBadBytes) {
  // "😀" is four bytes; the byte tokens of its first two arrive one at a time.
  const auto f0 = tokenizer_->token_id("ð");
  // The character's bytes begin F0 9F; in the byte-level alphabet F0 is written ð and 9F is
  // written Ł.
  const auto f1 = tokenizer_->token_id("Ł");
  const auto e = tokenizer_->token_id("e");
  ASSERT_TRUE(f0 && f1 && e);
  TokenStreamDecoder stream(*tokenizer_);
  EXPECT_EQ(stream.push(*f0), "");
  EXPECT_EQ(stream.push(*f1), "");
  // A plain letter can never complete the character: it comes out replaced, then the letter.
  EXPECT_EQ(stream.push(*e),
            "\xEF\xBF\xBD"
            "e");
  EXPECT_EQ(stream.push(*f0), "");
  // At the end of the stream the held byte can no longer be completed, so it is replaced too. That
  // empties the decoder, and a second finish gives nothing.
  EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(stream.finish(), "");
}

}  // namespace
}  // namespace qnl::lm
