#include "ingest/mail/mail_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/source_item.h"
#include "ingest/mail/emlx.h"
#include "ingest/mail/mail_item.h"
#include "mail_fixtures.h"

namespace qnl {
namespace {

using testing::emlx;

// The length line is trimmed, Unicode spaces included, and may start with a plus sign. A count
// beyond the end is cut to what follows the newline: 600 message bytes plus the 7 of "trailer"
// give 607. The largest u64 must be cut the same way, so adding the count to an offset must not
// wrap around.
TEST(ParseEmlx, LengthLineForms) {
  const std::string message(600, 'm');
  struct Case {
    const char* name;
    std::string line;
    size_t expected_size;
  } cases[] = {
      {"spaces and CR around", "   512 \r", 512},  {"plus sign", "+512", 512},
      {"unicode spaces", "\u00a0512\u3000", 512},  {"zero", "0", 0},
      {"larger than the file", "100000", 600 + 7}, {"largest u64", "18446744073709551615", 600 + 7},
  };
  for (const auto& c : cases) {
    const std::string file = c.line + "\n" + message + "trailer";
    const Result<std::string_view> got = parse_emlx(file);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->size(), c.expected_size) << c.name;
    // Comparing addresses shows that the result is a view into the file's own bytes, starting just
    // after the newline. The file string must therefore outlive it.
    EXPECT_EQ(got->data(), file.data() + c.line.size() + 1) << c.name;
  }
}

// The newline is looked for first, so "512" alone fails although its number is good. The reason
// quotes the line untrimmed: the CR in "5x\r" is shown escaped. Control characters, U+0085 among
// them, appear as escapes, while a printable é stays as it is. The overflow case is one more than
// the largest u64.
TEST(ParseEmlx, MalformedContainersGiveTheirReason) {
  struct Case {
    const char* name;
    std::string file;
    std::string reason;
  } cases[] = {
      {"empty file", "", ".emlx missing length-prefix newline"},
      {"no newline", "512", ".emlx missing length-prefix newline"},
      {"length not utf8", "5\xff\nabc", ".emlx length not utf8"},
      {"negative", "-5\nabc", ".emlx length not a number: \"-5\""},
      {"trailing letter", "5x\r\nabc", ".emlx length not a number: \"5x\\r\""},
      {"empty line", "\nabc", ".emlx length not a number: \"\""},
      {"only a sign", "+\nabc", ".emlx length not a number: \"+\""},
      {"two signs", "++5\nabc", ".emlx length not a number: \"++5\""},
      {"inner space", "5 1\nabc", ".emlx length not a number: \"5 1\""},
      {"overflow", "18446744073709551616\n", ".emlx length not a number: \"18446744073709551616\""},
      {"quotes and controls escaped", "a\"\\\t\x01\x7f\xc2\x85\xc3\xa9\n",
       ".emlx length not a number: \"a\\\"\\\\\\t\\u{1}\\u{7f}\\u{85}\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    const Result<std::string_view> got = parse_emlx(c.file);
    // Stops the test at a case that parses, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, c.reason) << c.name;
  }
}

TEST(SplitMailMessage, HeadersAndBody) {
  // The four headers every item shows; the thread headers have a table of their own.
  struct Shown {
    std::optional<std::string> subject, date, from, to;
  };
  struct Case {
    const char* name;
    std::string text;
    Shown headers;
    std::string body;
  } cases[] = {
      {"upper-case names",
       "SUBJECT: a\nDATE: d\nFROM: f\nTO: t\n\nbody",
       {"a", "d", "f", "t"},
       "body"},
      {"mixed-case name", "SuBjEcT: a\n\nb", {"a", {}, {}, {}}, "b"},
      {"folded with a tab", "Subject: Hello\r\n\tworld\r\n\r\nb", {"Hello world", {}, {}, {}}, "b"},
      {"fold trims its start, keeps its end", "Subject: a\n    b  \n\n", {"a b  ", {}, {}, {}}, ""},
      {"empty subject is present", "Subject:\r\n\r\nb", {"", {}, {}, {}}, "b"},
      {"empty subject continued", "Subject:\n text\n\nb", {" text", {}, {}, {}}, "b"},
      {"last occurrence wins", "From: one\nFrom: two\n\nb", {{}, {}, "two", {}}, "b"},
      {"name and value trimmed", "Subject \t:  spaced  \n\nb", {"spaced", {}, {}, {}}, "b"},
      {"value trimmed of unicode space", "Subject:\u00a0x\u2003\n\nb", {"x", {}, {}, {}}, "b"},
      {"other headers dropped", "Cc: c\nX-Subject: x\nX-Message-ID: <m>\n\nb", {}, "b"},
      {"fold of a dropped header dropped",
       "References: <a>\n <b>\nSubject: s\n\nb",
       {"s", {}, {}, {}},
       "b"},
      {"only the first colon splits", "Subject: Re: a: b\n\nb", {"Re: a: b", {}, {}, {}}, "b"},
      {"line without colon ignored", "Subject: a\nnocolon\nTo: t\n\nb", {"a", {}, {}, "t"}, "b"},
      {"fold after no header dropped", " orphan\nSubject: a\n\nb", {"a", {}, {}, {}}, "b"},
      {"fold after a line without colon dropped",
       "Subject: a\nnocolon\n more\nTo: t\n\nb",
       {"a", {}, {}, "t"},
       "b"},
      {"CR-only line ends the block", "Subject: a\n\r\r\nbody\r\n", {"a", {}, {}, {}}, "body\r\n"},
      {"body keeps its own blank lines", "To: t\n\n\nx\n", {{}, {}, {}, "t"}, "\nx\n"},
      {"no empty line: no body", "Subject: a\nTo: t", {"a", {}, {}, "t"}, ""},
      {"header in last line without LF", "Subject: a", {"a", {}, {}, {}}, ""},
      {"empty message", "", {}, ""},
      {"starts with empty line", "\nSubject: not a header", {}, "Subject: not a header"},
  };
  for (const auto& c : cases) {
    const MailMessage got = split_mail_message(c.text);
    EXPECT_EQ(got.headers.subject, c.headers.subject) << c.name;
    EXPECT_EQ(got.headers.date, c.headers.date) << c.name;
    EXPECT_EQ(got.headers.from, c.headers.from) << c.name;
    EXPECT_EQ(got.headers.to, c.headers.to) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

// Lines with ">" in the first column are dropped and the text around them is kept, but a reply
// line or a signature line ends the body. A reply line starts with "On " and has "wrote:"
// somewhere in it. A signature line is "-- " with its space, so it must be recognised before line
// ends are trimmed; otherwise "--" would match too. The result is trimmed last, which turns
// "Thanks!\n\n" into "Thanks!".
TEST(CleanMailBody, KeepsWhatTheUserWrote) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
  } cases[] = {
      {"plain", "Hello\nthere", "Hello\nthere"},
      {"trimmed, CRLF joined with LF", "\r\n  Hello  \r\nthere \t\r\n\r\n", "Hello\nthere"},
      {"empty lines inside kept", "a\n\n\nb", "a\n\n\nb"},
      {"only quotes", "> one\n>two\n>", ""},
      {"reply cut", "Thanks!\n\nOn Mon, Jan 1, 2024 at 9:00 AM Bob wrote:\n> hi\n> there",
       "Thanks!"},
      {"wrote: anywhere in the On line", "a\nOn Monday Bob wrote: this\nb", "a"},
      {"On line without wrote: stays", "On second thought\nyes", "On second thought\nyes"},
      {"lower-case on stays", "a\non Monday Bob wrote:\nb", "a\non Monday Bob wrote:\nb"},
      {"Once is not On", "Once he wrote: hi", "Once he wrote: hi"},
      {"indented quote stays", "Hi\n  > quoted\nBye", "Hi\n  > quoted\nBye"},
      {"quote dropped between lines", "Hi\n> quoted\nBye", "Hi\nBye"},
      {"signature cut", "Best\n-- \nAnn", "Best"},
      {"signature with CRLF", "Best\r\n-- \r\nAnn\r\n", "Best"},
      {"two hyphens are no signature", "Best\n--\nAnn", "Best\n--\nAnn"},
      {"signature first", "-- \nAnn", ""},
      {"empty", "", ""},
      {"only white space", " \r\n\t\u3000\n", ""},
      {"trailing unicode space of a line", "a\u00a0\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_mail_body(c.body), c.content) << c.name;
}

// Gives an empty string when there is no item, so that one table can expect either an item or
// none.
std::string item_json(const std::optional<SourceItem>& item) {
  std::string out;
  if (item) append_item_json(out, *item);
  return out;
}

// From fills both author_identifier and metadata, To goes to metadata alone, and Return-Path
// leaves no trace. The timestamp keeps the sender's offset instead of being turned into UTC. The
// comparison is on text, so key order matters as well.
TEST(MailItem, MapsHeadersAndBody) {
  const std::string message =
      "Return-Path: <ann@example.com>\r\nFrom: Ann <ann@example.com>\r\nTo: Bob "
      "<bob@example.com>\r\n"
      "Subject: Lunch\r\nDate: Mon, 15 Jan 2024 10:30:00 +0100\r\n\r\nSee you at noon.\r\n";
  EXPECT_EQ(
      item_json(mail_item_from_bytes("/m/Sent.mbox/1.emlx", emlx(message))),
      R"({"author_identifier":"Ann <ann@example.com>","content":"See you at noon.",)"
      R"("is_user":true,"metadata":{"from":"Ann <ann@example.com>","to":"Bob <bob@example.com>"},)"
      R"("source_id":"/m/Sent.mbox/1.emlx","source_type":"email","subject":"Lunch",)"
      R"("timestamp":"2024-01-15T10:30:00+01:00"})");
}

TEST(MailItem, EdgeCases) {
  struct Case {
    const char* name;
    std::string file;
    std::string json;  // empty: no item
  } cases[] = {
      {"second From wins", emlx("From: one\nFrom: two\n\nhi"),
       R"({"author_identifier":"two","content":"hi","is_user":true,"metadata":{"from":"two"},)"
       R"("source_id":"p","source_type":"email"})"},
      {"no headers at all", emlx("\nhi"),
       R"({"content":"hi","is_user":true,"source_id":"p","source_type":"email"})"},
      {"bad date leaves no timestamp", emlx("Date: yesterday\n\nhi"),
       R"({"content":"hi","is_user":true,"source_id":"p","source_type":"email"})"},
      {"empty subject present", emlx("Subject:\n\nhi"),
       R"({"content":"hi","is_user":true,"source_id":"p","source_type":"email","subject":""})"},
      {"encodings decoded",
       emlx("Subject: =?UTF-8?B?SGk=?=\nContent-Transfer-Encoding: base64\n\nSGVsbG8=\n"),
       R"({"content":"Hello","is_user":true,"source_id":"p","source_type":"email","subject":"Hi"})"},
      {"ill-formed UTF-8 replaced", emlx("\nca\xff\xfe!"),
       "{\"content\":\"ca\xEF\xBF\xBD\xEF\xBF\xBD!\",\"is_user\":true,\"source_id\":\"p\",\"source_"
       "type\":\"email\"}"},
      {"ill-formed after a long ASCII run and valid UTF-8",
       emlx("\nabcdefghijklmnop \xc3\xa9\xc3 x \xe2\x82"),
       "{\"content\":\"abcdefghijklmnop \xc3\xa9\xEF\xBF\xBD x "
       "\xEF\xBF\xBD\",\"is_user\":true,\"source_id\":\"p\",\"source_type\":\"email\"}"},
      {"count cuts the message short", "15\nSubject:\n\nHello world",
       R"({"content":"Hello","is_user":true,"source_id":"p","source_type":"email","subject":""})"},
      {"count past the end takes the trailer", "99\n\nHi\n<plist/>",
       R"({"content":"Hi\n<plist/>","is_user":true,"source_id":"p","source_type":"email"})"},
      {"no empty line after headers", emlx("Subject: a\nTo: b"), ""},
      {"only quotes", emlx("Subject: a\n\n> old\n> older\n"), ""},
      {"malformed container", "x\nSubject: a\n\nhi", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(item_json(mail_item_from_bytes("p", c.file)), c.json) << c.name;
}

TEST(MailHeaders, ThreadAddressAndDeletion) {
  struct Case {
    const char* name;
    std::string headers;
    std::optional<std::string> thread;
    std::string address;
    bool deleted;
  } cases[] = {
      {"references first",
       "From: Ann <Ann@Example.com>\nMessage-ID: <c@x>\nIn-Reply-To: <b@x>\n"
       "References: <a@x>\n <b@x>\n",
       "<a@x>", "ann@example.com", false},
      {"in-reply-to without references", "In-Reply-To: <b@x> (Bob's)\nMessage-ID: <c@x>\n", "<b@x>",
       "", false},
      {"own id starts a thread", "From: ann@example.com (Ann)\nMessage-ID:\n <c@x>\n", "<c@x>",
       "ann@example.com", false},
      {"no ids", "References: none\nMessage-ID: <>\n", std::nullopt, "", false},
      {"expunged", "X-Mozilla-Status: 0009\n", std::nullopt, "", true},
      {"read, not deleted", "X-Mozilla-Status: 0001\nX-Mozilla-Status2: 10000000\n", std::nullopt,
       "", false},
      {"deleted on the server", "X-Mozilla-Status2: 00200000\n", std::nullopt, "", true},
      {"status not hex", "X-Mozilla-Status: 000g\n", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    const MailMessage message = split_mail_message(c.headers + "\nbody");
    EXPECT_EQ(thread_root(message.headers), c.thread) << c.name;
    EXPECT_EQ(mail_address(message.headers.from.value_or("")), c.address) << c.name;
    EXPECT_EQ(marked_deleted(message.headers), c.deleted) << c.name;
  }
}

}  // namespace
}  // namespace qnl
