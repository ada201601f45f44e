// The WhatsApp export text: header lines, the day/month order, and the messages.
#include "ingest/chats/whatsapp_export.h"

#include <gtest/gtest.h>

#include <vector>

#include "chat_fixtures.h"

namespace qnl {
namespace {

// Copies each message out of the callback, which gets it by const reference, so that a test can
// compare the whole result after the reader returns.
std::vector<WhatsAppMessage> read_all(std::string_view text) {
  std::vector<WhatsAppMessage> messages;
  read_whatsapp_text(text, [&](const WhatsAppMessage& m) { messages.push_back(m); });
  return messages;
}

// Numbers are printed without padding, so 09:05 shows as "9:5". Seconds are left out, which lets
// an Android export without them match an iPhone export that has them.
std::string describe(const std::vector<WhatsAppMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += std::to_string(m.time.year) + "-" + std::to_string(m.time.month) + "-" +
           std::to_string(m.time.day) + " " + std::to_string(m.time.hour) + ":" +
           std::to_string(m.time.minute) + " " + m.sender + ": " + m.text + "|";
  }
  return out;
}

// The parser turns 12-hour times into 24-hour ones: 10:15 pm becomes 22:15, 12:05 a.m. becomes
// 0:05 and 12:05 PM stays 12:05. An hour of 13 with PM is rejected. A line that fails any check is
// no header at all, which matters because the reader then takes it as a continuation of the
// message above.
TEST(WhatsAppHeader, HardCases) {
  struct Case {
    const char* name;
    std::string line;
    bool header;
    // The date numbers stay in the order they were written, with the year as written too, since
    // one line cannot tell day from month. For rejected lines these defaults are never compared.
    std::array<unsigned, 3> fields{};
    unsigned hour = 0, minute = 0, second = 0;
    std::string rest = {};
  } cases[] = {
      {"android 24h", "31/12/2022, 22:15 - Ann: hi", true, {31, 12, 2022}, 22, 15, 0, "Ann: hi"},
      {"iphone 24h", "[31/12/2022, 22:15:03] Ann: hi", true, {31, 12, 2022}, 22, 15, 3, "Ann: hi"},
      {"lower pm", "12/31/22, 10:15 pm - Ann: hi", true, {12, 31, 22}, 22, 15, 0, "Ann: hi"},
      {"upper PM", "12/31/22, 10:15 PM - Ann: hi", true, {12, 31, 22}, 22, 15, 0, "Ann: hi"},
      {"U+202F before PM",
       "[12/31/22, 10:15:03" QNL_NNBSP "PM] Ann: hi",
       true,
       {12, 31, 22},
       22,
       15,
       3,
       "Ann: hi"},
      {"no-break space and a.m.",
       "1/2/23, 12:05\xC2\xA0"
       "a.m. - Ann: hi",
       true,
       {1, 2, 23},
       0,
       5,
       0,
       "Ann: hi"},
      {"12 PM is noon", "1/2/23, 12:05 PM - Ann: hi", true, {1, 2, 23}, 12, 5, 0, "Ann: hi"},
      {"leading marks",
       QNL_LRM "[1/1/23, 9:02:10 AM] Bob: x",
       true,
       {1, 1, 23},
       9,
       2,
       10,
       "Bob: x"},
      {"dotted date", "31.12.22, 22:15 - Ann: hi", true, {31, 12, 22}, 22, 15, 0, "Ann: hi"},
      {"year first", "2022-12-31, 22:15 - Ann: hi", true, {2022, 12, 31}, 22, 15, 0, "Ann: hi"},
      {"en dash",
       "31/12/2022, 22:15 \xE2\x80\x93 Ann: hi",
       true,
       {31, 12, 2022},
       22,
       15,
       0,
       "Ann: hi"},
      {"system line",
       "31/12/2022, 22:15 - Ann added Bob",
       true,
       {31, 12, 2022},
       22,
       15,
       0,
       "Ann added Bob"},
      {"hour 24", "31/12/2022, 24:15 - Ann: hi", false},
      {"13 PM", "31/12/2022, 13:15 PM - Ann: hi", false},
      {"minute 60", "31/12/2022, 22:60 - Ann: hi", false},
      {"one-digit minute", "31/12/2022, 22:5 - Ann: hi", false},
      {"3-digit year", "31/12/202, 22:15 - Ann: hi", false},
      {"mixed separators", "31/12-2022, 22:15 - Ann: hi", false},
      {"day 0", "0/12/2022, 22:15 - Ann: hi", false},
      {"no separator after time", "31/12/2022, 22:15 Ann: hi", false},
      {"unclosed bracket", "[31/12/2022, 22:15:03 Ann: hi", false},
      {"plain text", "See you tomorrow?", false},
      {"a time alone", "22:15 - Ann: hi", false},
      {"empty", "", false},
      {"huge number", "99999999999/1/2022, 22:15 - Ann: hi", false},
  };
  for (const auto& c : cases) {
    const auto header = parse_whatsapp_header(c.line);
    // A mismatch has to end the test here, because the checks below read through the optional.
    ASSERT_EQ(header.has_value(), c.header) << c.name;
    if (!header) continue;
    EXPECT_EQ(header->fields, c.fields) << c.name;
    EXPECT_EQ(header->hour, c.hour) << c.name;
    EXPECT_EQ(header->minute, c.minute) << c.name;
    EXPECT_EQ(header->second, c.second) << c.name;
    EXPECT_EQ(header->rest, c.rest) << c.name;
  }
}

// One field over 12 settles the order for the whole file, even when other lines are ambiguous:
// 13/2/23 can only be day first and 2/13/23 only month first. When lines contradict each other, a
// first field over 12 wins, and with no evidence the answer is day first.
TEST(WhatsAppDateOrder, DecidedPerFile) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    DateOrder order;
  } cases[] = {
      {"a first field over 12",
       {"1/2/23, 10:00 - A: x", "13/2/23, 10:00 - A: x"},
       DateOrder::day_first},
      {"a second field over 12",
       {"1/2/23, 10:00 - A: x", "2/13/23, 10:00 - A: x"},
       DateOrder::month_first},
      {"first field wins over second",
       {"2/13/23, 10:00 - A: x", "13/2/23, 10:00 - A: x"},
       DateOrder::day_first},
      {"undecided: day first",
       {"1/2/23, 10:00 - A: x", "3/4/23, 10:00 - A: x"},
       DateOrder::day_first},
      {"no header: day first", {}, DateOrder::day_first},
      {"year first", {"2023-02-13, 10:00 - A: x"}, DateOrder::year_first},
  };
  for (const auto& c : cases) {
    // A fresh vote for each case, as it gathers evidence over the lines added to it. The lines
    // must be valid headers, because the parse result is dereferenced unchecked.
    DateOrderVote vote;
    for (const auto& line : c.lines) vote.add(*parse_whatsapp_header(line));
    EXPECT_EQ(vote.decide(), c.order) << c.name;
  }
}

// The header parser accepts 30/2/23, since it does not yet know which number is the month. The
// calendar check comes with the order: 2/29/24 is 29 February 2024 when read month first, but has
// no month 29 when read day first. A two-digit year 24 becomes 2024.
TEST(WhatsAppHeaderTime, ImpossibleDatesAreNone) {
  const auto feb30 = parse_whatsapp_header("30/2/23, 10:00 - A: x");
  ASSERT_TRUE(feb30);
  EXPECT_FALSE(header_time(*feb30, DateOrder::day_first));
  const auto leap = parse_whatsapp_header("2/29/24, 10:00 - A: x");
  ASSERT_TRUE(leap);
  EXPECT_EQ(header_time(*leap, DateOrder::month_first), (LocalDateTime{2024, 2, 29, 10, 0, 0}));
  EXPECT_FALSE(header_time(*leap, DateOrder::day_first));  // month 29
}

// The same chat exported on an Android phone in Britain and on an iPhone in the US reads as
// the same messages.
TEST(WhatsAppReader, BothFormsAndLocalesGiveTheSameMessages) {
  // The encryption notice, the media placeholders and the deleted message are gone, and so is the
  // edit mark after "Running late". Android puts the caption below the attachment line while the
  // iPhone sends it as a message of its own, yet both give one message with just the caption.
  const std::string expected =
      "2022-12-31 22:15 Bob Example: Happy new year!|"
      "2022-12-31 22:16 Ann Example: You too!\nSee you tomorrow?|"
      "2023-1-1 9:5 Ann Example: The view from here|"
      "2023-1-13 18:40 Ann Example: Running late|";
  EXPECT_EQ(describe(read_all(testing::kAndroidEnGb)), expected);
  EXPECT_EQ(describe(read_all(testing::kIphoneEnUs)), expected);
}

// Dates such as 2/1/23 leave the order open, so they are read day first and come out as 2023-1-2.
// A message left with no text after notices, marks and blanks are removed is not reported. A
// system line still takes the lines below it, otherwise they would be added to the message before
// it.
TEST(WhatsAppReader, HardCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string messages;
  } cases[] = {
      {"continuation before any header is dropped", "stray\n1/1/23, 10:00 - A: x\n",
       "2023-1-1 10:0 A: x|"},
      {"lines after a system line belong to it",
       "1/1/23, 10:00 - A changed the group description\nnew\ndescription\n1/1/23, 10:01 - A: x",
       "2023-1-1 10:1 A: x|"},
      {"android group notices",
       "2/1/23, 08:00 - Ann created group \"Trip\"\n2/1/23, 08:00 - Ann added Bob\n"
       "2/1/23, 08:01 - You joined using this group's invite link\n2/1/23, 08:02 - Bob: hi",
       "2023-1-2 8:2 Bob: hi|"},
      {"iphone group notices carry a mark",
       "[2/1/23, 08:00:00] Trip: " QNL_LRM "Ann created group \xE2\x80\x9CTrip\xE2\x80\x9D\n"
       "[2/1/23, 08:00:01] Trip: " QNL_LRM "Ann added Bob\n[2/1/23, 08:02:00] Bob: hi",
       "2023-1-2 8:2 Bob: hi|"},
      {"deleted and encrypted notices",
       "1/1/23, 10:00 - A: This message was deleted\n1/1/23, 10:00 - A: You deleted this message\n"
       "1/1/23, 10:00 - Messages to this group are now secured with end-to-end encryption.\n",
       ""},
      {"marks removed from names and text",
       "1/1/23, 10:00 - \xE2\x80\xAA+44 7700 900123\xE2\x80\xAC: caf\xC3\xA9" QNL_LRM " ok",
       "2023-1-1 10:0 +44 7700 900123: café ok|"},
      {"U+202F in text becomes a space", "1/1/23, 10:00 - A: Bonjour" QNL_NNBSP "!",
       "2023-1-1 10:0 A: Bonjour !|"},
      {"a message that is a text of blanks", "1/1/23, 10:00 - A:   \n\n", ""},
      {"an empty first line, text below", "1/1/23, 10:00 - A:\nsecond line",
       "2023-1-1 10:0 A: second line|"},
      {"bad UTF-8 becomes U+FFFD", "1/1/23, 10:00 - A\xFF: b\xC3",
       "2023-1-1 10:0 A\xEF\xBF\xBD: "
       "b\xEF\xBF\xBD|"},
      {"an impossible date drops its message", "31/2/23, 10:00 - A: x\n31/1/23, 10:00 - A: y",
       "2023-1-31 10:0 A: y|"},
      {"colon in the text", "1/1/23, 10:00 - A: time: 10:00", "2023-1-1 10:0 A: time: 10:00|"},
      {"a caption under a file", "1/1/23, 10:00 - A: DOC-1.pdf (file attached)\nminutes",
       "2023-1-1 10:0 A: minutes|"},
      {"NUL bytes and a lone CR", std::string("1/1/23, 10:00 - A: a\0b\r", 23), ""},
  };
  // The expected text holds a NUL byte, so it needs an explicit length: built from the literal
  // alone, the string would end at "a". The index picks the last case, so the NUL case must stay
  // at the end of the table.
  cases[std::size(cases) - 1].messages = std::string("2023-1-1 10:0 A: a\0b|", 21);
  for (const auto& c : cases) {
    EXPECT_EQ(describe(read_all(c.text)), c.messages) << c.name;
  }
}

// The input is one message of about 1.2 million bytes, a short first line and 1200 continuation
// lines of 1001 bytes each.
TEST(WhatsAppReader, LongMessagesAreCut) {
  std::string text = "1/1/23, 10:00 - A: start\n";
  const std::string line(1000, 'x');
  for (int i = 0; i < 1200; ++i) text += line + "\n";
  const auto messages = read_all(text);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_LE(messages[0].text.size(), WHATSAPP_MAX_MESSAGE_BYTES);
  // The lower bound proves that the text is filled up to near the limit and not dropped. The
  // margin of 1100 bytes leaves room for one whole line of 1001 bytes that no longer fits.
  EXPECT_GT(messages[0].text.size(), WHATSAPP_MAX_MESSAGE_BYTES - 1100);
}

}  // namespace
}  // namespace qnl
