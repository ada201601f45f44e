/*
 * Checks that a trained model survives being written to a safetensors file and read back, that the
 * bytes follow the format's layout, and that altered files are refused with a fitting message. The
 * tests share one model, trained on first use. Faulty inputs come either from cutting the good
 * bytes, from a hand-written header, or from taking the good file apart, editing its tensors or
 * metadata and writing it again. The last test covers the text manifest made from the model's
 * card.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>

#include "model/safetensors.h"
#include "model_fixtures.h"
#include "test_support.h"

namespace qnl::model {
namespace {

// Trained once, on the first call, and kept for the rest of the run, since several tests need it.
// It is handed out as const, so no test can change what another one sees; take a copy of whatever
// must be altered, as the manifest test does with its card.
const TrainedModel& casual() {
  static const TrainedModel trained = testing::train_fixture("casual_user.tsv");
  return trained;
}

TEST(ModelFile, SerializeThenParseGivesTheSameOutputs) {
  const Model& model = casual().model;
  // The bytes are a temporary that is gone after this statement, so the loaded model must own its
  // data for the calls below to work.
  auto loaded = parse_model(serialize_model(model));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;

  const Feedback feedback =
      *feedback_from_judgments(std::vector<Judgment>{{"lol ok", Verdict::reject, "too long"}});
  for (const char* situation : {"", "dinner tonight?", "how are you", "something new entirely"}) {
    for (uint64_t seed = 0; seed < 4; ++seed) {
      GenerateOptions o;
      o.seed = seed;
      // Odd seeds generate with feedback and even ones without, so both paths are compared for
      // each situation.
      o.feedback = seed % 2 ? &feedback : nullptr;
      const auto before = generate(model, situation, o);
      const auto after = generate(*loaded, situation, o);
      // Must stop the test on failure, because the next lines dereference both results.
      ASSERT_TRUE(before.ok() && after.ok()) << situation;
      EXPECT_EQ(before->text, after->text) << situation;
      // Log loss is compared without tolerance: the numbers have to come back bit for bit, not
      // rounded through text.
      EXPECT_EQ(before->log_loss, after->log_loss) << situation;
    }
    EXPECT_EQ(next_word_probabilities(model, situation, "ya"),
              next_word_probabilities(*loaded, situation, "ya"));
  }
  EXPECT_EQ(manifest_toml(model_card(model)), manifest_toml(model_card(*loaded)));
  // Writing the loaded model again must give identical bytes, which also requires that the order
  // of tensors and metadata does not vary between writes.
  EXPECT_EQ(serialize_model(*loaded), serialize_model(model));
}

// Reads the bytes by hand rather than through parse_safetensors, so a mistake shared by writer and
// parser would still show. The layout is an 8-byte little-endian header length, a JSON header,
// then the tensor data, with data_offsets counted from the start of that data.
TEST(ModelFile, FollowsTheSafetensorsLayout) {
  const std::string bytes = serialize_model(casual().model);
  ASSERT_GE(bytes.size(), 8u);
  uint64_t length = 0;
  // Builds the number from the lowest byte up, whatever the byte order of the machine. Without the
  // unsigned char cast, a byte of 0x80 or more could be sign-extended and set the upper bits.
  for (int i = 0; i < 8; ++i) length |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  ASSERT_LE(8 + length, bytes.size());
  // With a header length that is a multiple of 8, the data also starts at a multiple of 8, as the
  // length field itself takes 8 bytes.
  EXPECT_EQ(length % 8, 0u);
  const auto header = nlohmann::json::parse(bytes.substr(8, length));
  ASSERT_TRUE(header.is_object());
  const size_t data_size = bytes.size() - 8 - length;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const std::map<std::string, size_t> element_size = {
      {"U8", 1}, {"U32", 4}, {"I64", 8}, {"F64", 8}};
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    // Starting at 1 makes an empty shape count as a single element. A U32 tensor of shape [5], for
    // example, must span 5 * 4 = 20 bytes.
    uint64_t elements = 1;
    for (const auto& d : entry.at("shape")) elements *= d.get<uint64_t>();
    const uint64_t begin = entry.at("data_offsets")[0];
    const uint64_t end = entry.at("data_offsets")[1];
    // An element type absent from the table makes at() throw, which fails the test.
    EXPECT_EQ(end - begin, elements * element_size.at(entry.at("dtype"))) << name;
    ranges.emplace_back(begin, end);
  }
  // The header is walked by name, not by position, so the ranges must be sorted before neighbours
  // can be compared.
  std::sort(ranges.begin(), ranges.end());
  uint64_t expected = 0;
  for (const auto& [begin, end] : ranges) {
    // Each range has to begin where the one before ended. Together with the start at 0 and the
    // final check against data_size, this rules out gaps, overlaps and bytes that belong to no
    // tensor.
    EXPECT_EQ(begin, expected);
    expected = end;
  }
  EXPECT_EQ(expected, data_size);
  for (const char* tensor :
       {"vocab.bytes", "vocab.offsets", "vocab.glued", "vocab.reply_counts", "vocab.writing_counts",
        "ngram.words", "ngram.counts", "ngram.first_child", "ngram.discounts",
        "ngram.unknown_share", "retrieval.term_bytes", "retrieval.term_offsets",
        "retrieval.doc_term_offsets", "retrieval.doc_terms", "retrieval.doc_term_freqs",
        "retrieval.reply_offsets", "retrieval.reply_words"}) {
    EXPECT_TRUE(header.contains(tensor)) << tensor;
  }
  EXPECT_EQ(header["ngram.discounts"]["shape"], nlohmann::json::array({4, 3}));
  EXPECT_EQ(header["__metadata__"]["format"], "qnl-ngram-kn");
  // Metadata values are strings in this format, so the order is compared as text.
  EXPECT_EQ(header["__metadata__"]["hyperparameters.order"], "4");
  // The vocabulary's first three words are the reserved ones, stored as text.
  const auto& offsets = header["vocab.offsets"]["data_offsets"];
  // Word i runs from offset i to offset i + 1, so entry 3, at byte 3 * 4 = 12 of the table, is
  // where the third word ends. For "<unk>", "<s>" and "</s>" that is 5 + 3 + 4 = 12. memcpy is
  // used because the position need not be aligned for a uint32_t.
  uint32_t third = 0;
  std::memcpy(&third, bytes.data() + 8 + length + offsets[0].get<size_t>() + 3 * 4, 4);
  const uint64_t words_begin = header["vocab.bytes"]["data_offsets"][0];
  EXPECT_EQ(bytes.substr(8 + length + words_begin, third), "<unk><s></s>");
}

// The model file rebuilt after `change` edits its tensors or metadata.
std::string rebuilt(
    const std::function<void(std::map<std::string, std::pair<TensorView, std::string>>&,
                             std::map<std::string, std::string>&)>& change) {
  const std::string bytes = serialize_model(casual().model);
  auto file = parse_safetensors(bytes);
  EXPECT_TRUE(file.ok());
  std::map<std::string, std::pair<TensorView, std::string>> tensors;
  // The view only points into the serialized bytes, so each tensor gets its own string that
  // `change` may edit. From here on the view serves for its dtype and shape alone.
  for (const auto& [name, view] : file->tensors) tensors[name] = {view, std::string(view.bytes)};
  std::map<std::string, std::string> metadata = file->metadata;
  change(tensors, metadata);
  // The writer lays the file out afresh from the edited parts. A change that alters a tensor's
  // size must therefore adjust its shape as well, or the file is refused for the size mismatch and
  // not for the fault the case is about.
  SafetensorsWriter writer;
  for (auto& [name, entry] : tensors)
    writer.add(name, entry.first.dtype, entry.first.shape, entry.second);
  for (auto& [key, value] : metadata) writer.set_metadata(key, value);
  return writer.finish();
}

// The index counts elements of T, not bytes: index 5 with uint32_t writes bytes 20 to 23. There is
// no bounds check, so the caller must pick an element that exists.
template <typename T>
void poke(std::string& bytes, size_t index, T value) {
  std::memcpy(bytes.data() + index * sizeof(T), &value, sizeof(T));
}

// A file with a hand-written header and `data` after it.
std::string with_header(const std::string& header, const std::string& data = "") {
  std::string padded = header;
  std::string file(8, '\0');
  // The true length of the header, not rounded up to 8: "[1,2]" is stored with length 5. The
  // parser must accept that to reach the JSON and tensor checks these cases aim at.
  const uint64_t length = padded.size();
  std::memcpy(file.data(), &length, 8);
  return file + padded + data;
}

TEST(ModelFile, DamagedFilesAreRefusedWithAReason) {
  using Tensors = std::map<std::string, std::pair<TensorView, std::string>>;
  using Meta = std::map<std::string, std::string>;
  const std::string good = serialize_model(casual().model);
  // The reason is a fragment of the expected message, which ties each case to one particular check
  // and not just to any refusal.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The cases go roughly from the outer layout inwards. Cutting to 40 bytes keeps the length field
  // intact but leaves only 32 bytes for the header it promises. In the overflowing shape,
  // 4294967296 * 4294967296 is 2^64, which wraps to 0 in 64 bits, so the product has to be checked
  // before it is trusted. The cases built with `rebuilt` have a sound layout and are refused by
  // the checks on the model's content.
  const Case cases[] = {
      {"empty", "", "shorter than its header length"},
      {"cut in the length", good.substr(0, 5), "shorter than its header length"},
      {"cut in the header", good.substr(0, 40), "header length out of range"},
      {"cut in the data", good.substr(0, good.size() - 3), "lies outside the data"},
      {"trailing bytes", good + "xyz", "data beyond the last tensor"},
      {"header not JSON", with_header("{\"a\":"), "header is not a JSON object"},
      {"header an array", with_header("[1,2]"), "header is not a JSON object"},
      {"unsupported dtype",
       with_header(R"({"t":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})", "xx"),
       "no supported dtype"},
      {"negative shape",
       with_header(R"({"t":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", "x"), "bad shape"},
      {"shape against size",
       with_header(R"({"t":{"dtype":"U32","shape":[2],"data_offsets":[0,4]}})", "xxxx"),
       "size does not match its shape"},
      {"overflowing shape",
       with_header(R"({"t":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
                   "12345678"),
       "too large"},
      {"overlapping tensors",
       with_header(
           R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"b":{"dtype":"U8","shape":[2],"data_offsets":[1,3]}})",
           "xyz"),
       "overlaps or leaves gaps"},
      {"metadata not text", with_header(R"({"__metadata__":{"format":1}})"),
       "metadata value of format"},
      {"some other safetensors file", with_header(R"({"__metadata__":{"format":"pt"}})"),
       "not a personal model file"},
      {"newer format version", rebuilt([](Tensors&, Meta& m) { m["format_version"] = "2"; }),
       "unsupported format"},
      {"order out of range", rebuilt([](Tensors&, Meta& m) { m["hyperparameters.order"] = "9"; }),
       "order must be"},
      {"unreadable number",
       rebuilt([](Tensors&, Meta& m) { m["hyperparameters.bm25_k1"] = "1.2x"; }),
       "malformed hyper-parameters"},
      {"strength not a number",
       rebuilt([](Tensors&, Meta& m) { m["hyperparameters.local_strength"] = "nan"; }),
       "local_strength"},
      {"missing figure", rebuilt([](Tensors&, Meta& m) { m.erase("training.iters"); }),
       "training figures"},
      {"missing tensor", rebuilt([](Tensors& t, Meta&) { t.erase("ngram.words"); }),
       "missing tensor ngram.words"},
      {"tensor of the wrong type", rebuilt([](Tensors& t, Meta&) {
         t["ngram.counts"].first.dtype = Dtype::F64;
         // Type, shape and bytes change together so that only the type is wrong. Five U32 counts,
         // 20 bytes, become two F64 values in 16 bytes.
         t["ngram.counts"].first.shape[0] /= 2;
         t["ngram.counts"].second.resize(t["ngram.counts"].first.shape[0] * 8);
       }),
       "ngram.counts is not U32"},
      {"word offset past the bytes",
       rebuilt([](Tensors& t, Meta&) { poke<uint32_t>(t["vocab.offsets"].second, 5, 1u << 30); }),
       "vocab.offsets out of order"},
      {"empty word past the bytes", rebuilt([](Tensors& t, Meta&) {
         // Offsets 5 and 6 are set to the same huge value, so word 5 has length zero. A check on
         // its length alone would let it pass although it starts far beyond the stored bytes.
         poke<uint32_t>(t["vocab.offsets"].second, 5, 1u << 30);
         poke<uint32_t>(t["vocab.offsets"].second, 6, 1u << 30);
       }),
       "vocab.offsets out of order"},
      {"invalid UTF-8 word", rebuilt([](Tensors& t, Meta&) {
         // The byte 0xff occurs nowhere in valid UTF-8, so it is refused whatever comes before it.
         t["vocab.bytes"].second[t["vocab.bytes"].second.size() - 1] = '\xff';
       }),
       "invalid UTF-8"},
      {"repeated word", rebuilt([](Tensors& t, Meta&) {
         // Make word 4 a copy of word 3 by giving both the same bytes: shift the boundary.
         std::string& bytes = t["vocab.bytes"].second;
         std::string& off = t["vocab.offsets"].second;
         uint32_t o3, o4, o5;
         // Bytes 12, 16 and 20 hold offsets 3, 4 and 5, which bound words 3 and 4.
         std::memcpy(&o3, off.data() + 12, 4);
         std::memcpy(&o4, off.data() + 16, 4);
         std::memcpy(&o5, off.data() + 20, 4);
         const std::string w3 = bytes.substr(o3, o4 - o3);
         bytes = bytes.substr(0, o4) + w3 + bytes.substr(o5);
         // The later words move by the difference in length. If word 3 has 2 bytes and word 4 had
         // 5, the shift is -3; it is signed because the copy may be shorter or longer than what it
         // replaces.
         const int64_t shift = static_cast<int64_t>(w3.size()) - (o5 - o4);
         // Starts at 5 because word 4 still begins at the same place; the loop includes the final
         // offset, which marks the end of the last word.
         for (size_t i = 5; i * 4 < off.size(); ++i) {
           uint32_t v;
           std::memcpy(&v, off.data() + i * 4, 4);
           v = static_cast<uint32_t>(v + shift);
           std::memcpy(off.data() + i * 4, &v, 4);
         }
         // The bytes may have changed in number, and a U8 tensor's shape must equal that number.
         t["vocab.bytes"].first.shape[0] = bytes.size();
       }),
       "repeated word"},
      {"word id past the vocabulary",
       rebuilt([](Tensors& t, Meta&) { poke<uint32_t>(t["ngram.words"].second, 1, 999999u); }),
       "word id out of range"},
      {"children out of order",
       rebuilt([](Tensors& t, Meta&) { poke<uint32_t>(t["ngram.first_child"].second, 0, 2u); }),
       "child ranges"},
      {"children unsorted", rebuilt([](Tensors& t, Meta&) {
         // Swaps two neighbouring entries. Both ids remain valid words, so the range check passes
         // and only the sort order is broken.
         uint32_t w1, w2;
         std::memcpy(&w1, t["ngram.words"].second.data() + 4, 4);
         std::memcpy(&w2, t["ngram.words"].second.data() + 8, 4);
         poke<uint32_t>(t["ngram.words"].second, 1, w2);
         poke<uint32_t>(t["ngram.words"].second, 2, w1);
       }),
       "children not sorted"},
      {"discount above its count",
       rebuilt([](Tensors& t, Meta&) { poke<double>(t["ngram.discounts"].second, 0, 5.0); }),
       "discount out of range"},
      {"no unknown share",
       rebuilt([](Tensors& t, Meta&) { poke<double>(t["ngram.unknown_share"].second, 0, 0.0); }),
       "unknown-word share"},
      {"reply word past the vocabulary", rebuilt([](Tensors& t, Meta&) {
         poke<uint32_t>(t["retrieval.reply_words"].second, 0, 999999u);
       }),
       "reply word id out of range"},
      {"retrieval term past the dictionary", rebuilt([](Tensors& t, Meta&) {
         poke<uint32_t>(t["retrieval.doc_terms"].second, 0, 999999u);
       }),
       "retrieval term id out of range"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_model(c.bytes);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, Error::Kind::read_error) << c.name;
    // rfind with position 0 can only match at the very start, so this tests for the prefix.
    EXPECT_EQ(parsed.error().message.rfind("model file: ", 0), 0u) << c.name;
    EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos)
        << c.name << ": " << parsed.error().message;
  }
  // The same round trip without an edit must parse, which shows that the refusals above come from
  // the edits and not from `rebuilt` itself.
  EXPECT_TRUE(parse_model(rebuilt([](Tensors&, Meta&) {})).ok());
}

TEST(Manifest, ListsTheFileHyperparametersAndFigures) {
  // A copy, because the fields are overwritten further down.
  ModelCard card = model_card(casual().model);
  const std::string toml = manifest_toml(card);
  for (const char* line :
       {"[model]\n", "engine = \"ngram\"\n", "file = \"ngram_model.safetensors\"\n", "order = 4\n",
        "[model.hyperparameters]\n", "local_strength = 4.0\n", "bm25_b = 0.75\n", "seed = 1\n",
        "[model.training]\n", "loss_unit = \"nats per token\"\n"}) {
    EXPECT_NE(toml.find(line), std::string::npos) << line;
  }
  EXPECT_NE(toml.find("iters = " + std::to_string(card.iters) + "\n"), std::string::npos);
  EXPECT_NE(toml.find("ngrams = [" + std::to_string(card.ngram_counts[0]) + ", "),
            std::string::npos);

  // TOML integers are signed 64-bit by convention, and this seed does not fit, so it is expected
  // as a quoted string while an ordinary seed stays a plain number.
  card.hyperparameters.seed = UINT64_MAX;
  // NaN has its own spelling in TOML, a bare nan without quotes.
  card.final_train_loss = std::nan("");
  card.final_val_loss = 3.0;
  const std::string odd = manifest_toml(card);
  EXPECT_NE(odd.find("seed = \"18446744073709551615\"\n"), std::string::npos);
  EXPECT_NE(odd.find("final_train_loss = nan\n"), std::string::npos);
  // The decimal point must stay: written as "3", the value would be read back as an integer
  // instead of a float.
  EXPECT_NE(odd.find("final_val_loss = 3.0\n"), std::string::npos);
}

}  // namespace
}  // namespace qnl::model
