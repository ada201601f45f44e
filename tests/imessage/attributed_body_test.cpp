/*
 * Feeds hand-built byte strings to decode_attributed_body and compares the text it returns. Small
 * builders put together a class-name marker, a plus sign, a length and the text, so that each case
 * can break one part of that layout. An empty result means that no run was accepted. The second
 * test covers the size limit of the four-byte length, which needs runs of millions of bytes.
 */
#include "ingest/imessage/attributed_body.h"

#include <gtest/gtest.h>

#include <string>

#include "messages_fixture.h"

namespace qnl {
namespace {

using namespace std::string_literals;

// The span only borrows the blob's bytes and takes its size from the string, so embedded zero
// bytes reach the decoder.
std::string decode(const std::string& blob) {
  return decode_attributed_body(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
}

// The bytes that follow the class name in a typical archive, before the "+".
const std::string kGap = "\x01\x94\x84\x01"s;
// The decoder looks for a plus sign in the 12 bytes after this marker.
const std::string kMarker = "NSString";

// The length is written as a single byte, so text must stay below 128 bytes: 0x81 and 0x82
// announce longer length fields, and 0x80 is rejected.
std::string text_run(const std::string& text) {
  std::string run = "+";
  run.push_back(static_cast<char>(text.size()));
  run += text;
  return run;
}

// Writes the four-byte form, lowest byte first, so n = 6 gives 06 00 00 00. The count of bytes
// that really follow is separate, which lets a case declare more than it supplies.
std::string long_run(uint32_t n, size_t available) {
  std::string run = "+\x82"s;
  for (int shift = 0; shift < 32; shift += 8) run.push_back(static_cast<char>((n >> shift) & 0xFF));
  return run + std::string(available, 'x');
}

// Eleven filler bytes put the plus 12th, which is accepted, and twelve put it 13th, which is not.
// With adjacent markers, the second one uses 8 bytes of the first one's window. A plus right after
// it is then 9th, but the four bytes of kGap push it to 13th.
TEST(AttributedBody, Cases) {
  // 300 does not fit the single-byte form. It is 0x012C, so the cases write 0x81 followed by 2C
  // 01.
  const std::string text300(300, 'y');
  struct Case {
    const char* name;
    std::string blob;
    // Text from a blob needs a letter, a number or white space to be accepted: "!!!" gives
    // nothing, while "a" followed by U+FFFC is returned whole. Text that starts with a class name
    // is refused too, even in an ordinary sentence.
    std::string expected;
  } cases[] = {
      {"empty blob", "", ""},
      {"shorter than the marker", "NSStrin", ""},
      {"no marker", "just some bytes + \x05Hello but no class name"s, ""},
      {"marker is the last 8 bytes", "\x00\x01\x02NSString"s, ""},
      {"typical layout", kMarker + kGap + text_run("Hello") + "\x86\x84", "Hello"},
      {"whole archive", testing::archived_text("See you at 6?"), "See you at 6?"},
      {"run ends exactly at the end", kMarker + text_run("Hello"), "Hello"},
      {"plus is the 12th byte of the window", kMarker + std::string(11, 'z') + text_run("Hello"),
       "Hello"},
      {"plus is the 13th byte", kMarker + std::string(12, 'z') + text_run("Hello"), ""},
      {"plus is the last byte", kMarker + kGap + "+", ""},
      {"run longer than the blob", kMarker + "+\x06Hello", ""},
      {"two-byte length", kMarker + "+\x81\x2C\x01"s + text300, text300},
      {"two-byte length, one byte short", kMarker + "+\x81\x2C\x01"s + text300.substr(1), ""},
      {"two-byte length cut off", kMarker + "+\x81\x2C"s, ""},
      {"two-byte length of zero", kMarker + "+\x81\x00\x00"s + "Hello", ""},
      {"four-byte length cut off", kMarker + "+\x82\x05\x00\x00"s, ""},
      {"four-byte length short run", kMarker + long_run(6, 5), ""},
      {"length byte 0x00", kMarker + "+\x00Hello"s, ""},
      {"length byte 0x80", kMarker + "+\x80Hello"s, ""},
      {"length byte 0x83", kMarker + "+\x83\x05\x00\x00\x00\x00Hello"s, ""},
      {"length byte 0xFF", kMarker + "+\xFFHello"s, ""},
      {"only the first plus counts", kMarker + "+\x00" + text_run("Hello"), ""},
      {"emoji only", kMarker + text_run("\xF0\x9F\x98\x80"), ""},
      {"punctuation only", kMarker + text_run("!!!"), ""},
      {"object replacement only", kMarker + text_run("\xEF\xBF\xBC"), ""},
      {"combining mark only", kMarker + text_run("\xCC\x81"), ""},
      {"zero-width space only", kMarker + text_run("\xE2\x80\x8B"), ""},
      {"single space", kMarker + text_run(" "), " "},
      {"single tab", kMarker + text_run("\t"), "\t"},
      {"no-break space", kMarker + text_run("\xC2\xA0"), "\xC2\xA0"},
      {"ideographic space", kMarker + text_run("\xE3\x80\x80"), "\xE3\x80\x80"},
      {"next line U+0085", kMarker + text_run("\xC2\x85"), "\xC2\x85"},
      {"digits (Nd)", kMarker + text_run("42"), "42"},
      {"roman numeral (Nl)", kMarker + text_run("\xE2\x85\xAB"), "\xE2\x85\xAB"},
      {"vulgar fraction (No)", kMarker + text_run("\xC2\xBD"), "\xC2\xBD"},
      {"han character", kMarker + text_run("\xE4\xB8\xAD"), "\xE4\xB8\xAD"},
      {"letter then U+FFFC", kMarker + text_run("a\xEF\xBF\xBC"), "a\xEF\xBF\xBC"},
      {"control bytes kept", kMarker + text_run("a\x00\x1b"s), "a\x00\x1b"s},
      {"class name rejected, next marker tried",
       kMarker + kGap + text_run("NSDictionary") + kMarker + kGap + text_run("Hi"), "Hi"},
      {"class-name prefix rejected", kMarker + text_run("NSStringX") + kMarker + text_run("ok"),
       "ok"},
      {"message starting with a class name", kMarker + kGap + text_run("NSArray sorting question"),
       ""},
      {"concrete class name", kMarker + text_run("NSConcreteMutableAttributedString"), ""},
      {"lower-case class name is text", kMarker + text_run("nsarray"), "nsarray"},
      {"invalid UTF-8 then valid",
       kMarker + kGap + text_run("ab\xC3") + "\x86" + kMarker + kGap + text_run("Fine"), "Fine"},
      {"surrogate encoding is invalid",
       kMarker + text_run("\xED\xA0\x80"
                          "a"),
       ""},
      {"overlong encoding is invalid",
       kMarker + text_run("\xC0\xAF"
                          "a"),
       ""},
      {"first accepted wins", kMarker + text_run("one") + kMarker + text_run("two"), "one"},
      {"adjacent markers, plus beyond the window", "NSStringNSString" + kGap + text_run("Hello"),
       ""},
      {"adjacent markers, plus inside the window", "NSStringNSString" + text_run("Hello"), "Hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.blob), c.expected) << c.name;
  }
}

// At 10'000'000 all the declared bytes are present, so the refusal comes from the limit and not
// from a short blob. One byte less is accepted.
TEST(AttributedBody, FourByteLengthBound) {
  struct Case {
    const char* name;
    uint32_t length;
    size_t available;
    bool accepted;
  } cases[] = {
      {"short run", 5, 5, true},
      {"just below the bound", 9'999'999, 9'999'999, true},
      {"at the bound", 10'000'000, 10'000'000, false},
      {"huge length", 0xFFFFFFFF, 16, false},
  };
  for (const auto& c : cases) {
    const std::string result = decode(kMarker + long_run(c.length, c.available));
    // A refused run decodes to an empty string, so size 0 stands for refusal.
    EXPECT_EQ(result.size(), c.accepted ? c.length : 0U) << c.name;
  }
}

}  // namespace
}  // namespace qnl
