/*
 * Exercises the safetensors reader and writer from three sides. One test sends tensors through the
 * writer and reads them back, a table feeds hand-built broken files to parse_safetensors, and the
 * last opens files by path. The hand-built files come from make_file and reach the parser as a
 * borrowed view made by bytes, so the string has to stay alive while the view is in use. Expected
 * failures are matched by a fragment of the message, so rewording an error can break the table.
 */
#include "engine/safetensors_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qnl::lm {
namespace {

// A file of `header` (as written) and `data` bytes; `declared` overrides the length field.
std::string make_file(const std::string& header, std::size_t data_bytes,
                      std::uint64_t declared = UINT64_MAX) {
  // The first 8 bytes hold the header length, filled in by the memcpy below. The default
  // UINT64_MAX means "use the real size", so that one value cannot be declared by a case.
  std::string out(8, '\0');
  const std::uint64_t len = declared == UINT64_MAX ? header.size() : declared;
  std::memcpy(out.data(), &len, 8);
  return out + header + std::string(data_bytes, '\x01');
}

// The span borrows the string's memory and copies nothing.
std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(SafetensorsFile, ParsesWhatItWrites) {
  std::map<std::string, F32Tensor> tensors;
  tensors["b"] = {{2, 3}, {1, 2, 3, 4, 5, 6}};
  tensors["a"] = {{1}, {7}};
  const std::string file = serialize_safetensors_f32(tensors, {{"format", "pt"}});
  // 8 bytes are the length field and 28 the data (6 + 1 floats of 4 bytes), so what remains is the
  // header. The check on header_len below is stricter: a multiple of 8.
  EXPECT_EQ((file.size() - 8 - 28) % 4, 0U);
  auto index = parse_safetensors(bytes(file));
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->tensors.size(), 2U);
  const TensorEntry& b = index->tensors.at("b");
  EXPECT_EQ(b.dtype, TensorDtype::F32);
  EXPECT_EQ(b.shape, (std::vector<std::int64_t>{2, 3}));
  float values[6];
  std::memcpy(values, b.bytes.data(), sizeof(values));
  EXPECT_EQ(values[5], 6.0F);
  EXPECT_EQ(index->metadata.at("format"), "pt");
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, file.data(), 8);
  EXPECT_EQ(header_len % 8, 0U);
}

TEST(SafetensorsFile, RefusesMalformedFiles) {
  // Valid by itself: two F32 values need 2 * 4 = 8 bytes, which is what the offsets span. The
  // first cases break only the file around it.
  const std::string ok_entry = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* name;
    std::string file;
    const char* says;
  };
  // Each case should fail for its own reason. Shape [3] needs 12 bytes where the offsets give 8;
  // 4294967296 squared is 2^64, which would wrap to 0 in 64 bits; in "overlap", b starts at 2
  // while a ends at 4; in "gap", bytes 0 and 1 belong to no tensor.
  const Case cases[] = {
      {"empty", "", "too short"},
      {"short length", std::string(5, '\0'), "too short"},
      {"oversized header", make_file(ok_entry, 8, kMaxSafetensorsHeader + 1),
       "larger than allowed"},
      {"header past end", make_file(ok_entry, 8, ok_entry.size() + 100), "past the end"},
      {"truncated data", make_file(ok_entry, 4), "outside the file"},
      {"extra data", make_file(ok_entry, 12), "does not end"},
      {"not json", make_file("{\"t\":", 0), "not a JSON object"},
      {"json array", make_file("[1,2]", 0), "not a JSON object"},
      {"unknown dtype", make_file(R"({"t":{"dtype":"F8","shape":[2],"data_offsets":[0,2]}})", 2),
       "unknown dtype F8"},
      {"lying shape", make_file(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "need 12 bytes"},
      {"negative dim", make_file(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       "non-size"},
      {"huge shape",
       make_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
                 8),
       "too large"},
      {"reversed offsets", make_file(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", 4),
       "outside"},
      {"overlap",
       make_file(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
                 R"("b":{"dtype":"U8","shape":[4],"data_offsets":[2,6]}})",
                 6),
       "overlaps"},
      {"gap", make_file(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})", 4), "gap"},
      {"missing offsets", make_file(R"({"t":{"dtype":"F32","shape":[2]}})", 8), "data_offsets"},
      {"bad metadata", make_file(R"({"__metadata__":{"k":1}})", 0), "metadata"},
      {"entry not object", make_file(R"({"t":3})", 0), "not an object"},
  };
  for (const Case& c : cases) {
    auto index = parse_safetensors(bytes(c.file));
    // Stops the whole test at the first file wrongly accepted, because the lines below read the
    // error.
    ASSERT_FALSE(index) << c.name;
    EXPECT_NE(index.error().message.find(c.says), std::string::npos)
        << c.name << ": " << index.error().message;
    EXPECT_EQ(index.error().message.find('\n'), std::string::npos) << c.name;
  }
}

TEST(SafetensorsFile, OpenNamesTheFile) {
  auto missing = MappedSafetensors::open("/nonexistent/model.safetensors");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("/nonexistent/model.safetensors"), std::string::npos);
  // The macro has to be a string literal, as it is joined to the path at compile time.
  auto fixture = MappedSafetensors::open(QNL_LM_FIXTURES "/tiny-llama-bf16/model.safetensors");
  ASSERT_TRUE(fixture) << fixture.error().message;
  EXPECT_EQ(fixture->index().tensors.at("model.norm.weight").dtype, TensorDtype::BF16);
}

}  // namespace
}  // namespace qnl::lm
