/*
 * Feeds JSON bodies to parse_item_batch and checks the batch it returns, or the error whose
 * message opens with the path of the offending field. The parser takes either one string or a
 * ChunkedBody filled piece by piece, and both ways must give the same items and the same error
 * words. The tests share no state. The one that runs out of memory does so in a forked child, so
 * that its lowered limit cannot reach the tests after it. Bad structure refuses the whole batch,
 * while an unreadable timestamp costs an item only that field and is counted.
 */
#include "http/item_batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace qnl::backend {
namespace {

// The second item carries only the three keys an item must have, so this also shows what the
// optional fields look like when the sender leaves them out.
TEST(ItemBatch, ReadsEveryFieldOfTheHostsWireForm) {
  const std::string body =
      R"({"items":[{"author_identifier":"+15550100","content":"see you at 8","is_user":true,)"
      R"("metadata":{"chat_name":"Dinner"},"source_id":"imessage:7","source_type":"imessage",)"
      R"("subject":"s","thread_id":"chat1","timestamp":"2024-05-01T18:30:00+00:00"},)"
      R"({"content":"note","source_id":"/n.md","source_type":"text"}],"kind":"imessage","source_id":"imessage"})";
  auto batch = parse_item_batch(body);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->kind, "imessage");
  EXPECT_EQ(batch->source_id, "imessage");
  ASSERT_EQ(batch->items.size(), 2u);
  const SourceItem& first = batch->items[0];
  EXPECT_EQ(first.content, "see you at 8");
  EXPECT_EQ(first.author_identifier, "+15550100");
  // The field is an optional: comparing it with true fails both for false and for no value.
  EXPECT_EQ(first.is_user, true);
  EXPECT_EQ(first.metadata.at("chat_name"), "Dinner");
  EXPECT_EQ(first.thread_id, "chat1");
  EXPECT_EQ(first.subject, "s");
  EXPECT_EQ(first.timestamp, "2024-05-01T18:30:00+00:00");
  // An absent is_user has to stay empty and not turn into false, as "unknown" and "not the user"
  // are different answers.
  EXPECT_FALSE(batch->items[1].is_user.has_value());
  EXPECT_FALSE(batch->items[1].timestamp.has_value());
}

// The unknown values are nested and one stands ahead of every known key, so the parser must skip a
// balanced value and find its place again. Null counts as absent for optional fields only: the
// table of refused bodies holds a null content, which is an error.
TEST(ItemBatch, SkipsUnknownKeysAndTreatsNullAsAbsent) {
  const std::string body =
      R"({"version":{"deep":[1,{"x":[2]}]},"kind":"text","source_id":"notes","items":[)"
      R"({"content":"a","source_id":"1","source_type":"text","extra":[{"k":"v"}],"subject":null,"is_user":null}]})";
  auto batch = parse_item_batch(body);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  ASSERT_EQ(batch->items.size(), 1u);
  EXPECT_FALSE(batch->items[0].subject.has_value());
  EXPECT_FALSE(batch->items[0].is_user.has_value());
}

// An empty list is a valid batch, unlike a body with no "items" key, which is refused as "items:
// missing".
TEST(ItemBatch, AcceptsAnEmptyItemList) {
  auto batch = parse_item_batch(R"({"kind":"text","source_id":"notes","items":[]})");
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->items.empty());
}

TEST(ItemBatch, RefusesMalformedBatchesNamingTheField) {
  // A valid item to stand before a bad one: the error must then say items[1], which shows that the
  // index is counted and not fixed at 0.
  const std::string item = R"({"content":"hi","source_id":"1","source_type":"text"})";
  struct Case {
    const char* name;
    std::string body;
    std::string error_prefix;
  };
  // Text that does not parse is "body: not JSON" whatever was read before the break; well-formed
  // JSON of the wrong shape names its path, such as items[0].metadata.a. Repeated keys are refused
  // at all three levels, so neither value silently wins. The last case is a syntax error too,
  // since the byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"empty body", "", "body: not JSON"},
      {"not JSON", "hello", "body: not JSON"},
      {"truncated", R"({"kind":"text","source_id":"notes","items":[{"content":"hi")",
       "body: not JSON"},
      {"trailing garbage", R"({"kind":"text","source_id":"n","items":[]} x)", "body: not JSON"},
      {"array at top", "[]", "body: expected a JSON object"},
      {"string at top", R"("x")", "body: expected a JSON object"},
      {"kind missing", R"({"source_id":"n","items":[]})", "kind: missing"},
      {"source_id missing", R"({"kind":"text","items":[]})", "source_id: missing"},
      {"items missing", R"({"kind":"text","source_id":"n"})", "items: missing"},
      {"kind a number", R"({"kind":3,"source_id":"n","items":[]})", "kind: expected a string"},
      {"kind an object", R"({"kind":{},"source_id":"n","items":[]})", "kind: expected a string"},
      {"kind empty", R"({"kind":"","source_id":"n","items":[]})", "kind: empty"},
      {"kind too long", R"({"kind":")" + std::string(65, 'k') + R"(","source_id":"n","items":[]})",
       "kind: longer"},
      {"items an object", R"({"kind":"t","source_id":"n","items":{}})", "items: expected an array"},
      {"items a string", R"({"kind":"t","source_id":"n","items":"x"})", "items: expected an array"},
      {"item a string", R"({"kind":"t","source_id":"n","items":[)" + item + R"(,"x"]})",
       "items[1]: expected an object"},
      {"item an array", R"({"kind":"t","source_id":"n","items":[[]]})",
       "items[0]: expected an object"},
      {"content missing",
       R"({"kind":"t","source_id":"n","items":[{"source_id":"1","source_type":"t"}]})",
       "items[0].content: missing"},
      {"content empty",
       R"({"kind":"t","source_id":"n","items":[{"content":"","source_id":"1","source_type":"t"}]})",
       "items[0].content: empty"},
      {"content a number",
       R"({"kind":"t","source_id":"n","items":[{"content":5,"source_id":"1","source_type":"t"}]})",
       "items[0].content: expected a string"},
      {"content null",
       R"({"kind":"t","source_id":"n","items":[{"content":null,"source_id":"1","source_type":"t"}]})",
       "items[0].content: expected a string"},
      {"source_type missing",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1"}]})",
       "items[0].source_type: missing"},
      {"is_user a string",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","is_user":"yes"}]})",
       "items[0].is_user: expected true or false"},
      {"thread_id an array",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","thread_id":[]}]})",
       "items[0].thread_id: expected a string"},
      {"metadata a string",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","metadata":"x"}]})",
       "items[0].metadata: expected an object"},
      {"metadata value a number",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","metadata":{"a":1}}]})",
       "items[0].metadata.a: expected a string"},
      {"metadata value an object",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","metadata":{"a":{}}}]})",
       "items[0].metadata.a: expected a string"},
      {"timestamp a number",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","timestamp":1700000000}]})",
       "items[0].timestamp: expected a string"},
      {"repeated content key",
       R"({"kind":"t","source_id":"n","items":[{"content":"a","content":"b","source_id":"1","source_type":"t"}]})",
       "items[0].content: duplicate key"},
      {"repeated kind", R"({"kind":"a","kind":"b","source_id":"n","items":[]})",
       "kind: duplicate key"},
      {"repeated metadata key",
       R"({"kind":"t","source_id":"n","items":[{"content":"c","source_id":"1","source_type":"t","metadata":{"a":"1","a":"2"}}]})",
       "items[0].metadata.a: duplicate key"},
      {"invalid UTF-8 in content",
       "{\"kind\":\"t\",\"source_id\":\"n\",\"items\":[{\"content\":\"\xff\",\"source_id\":\"1\","
       "\"source_type\":\"t\"}]}",
       "body: not JSON"},
  };
  for (const auto& c : cases) {
    auto batch = parse_item_batch(c.body);
    // ASSERT ends the test at the first body accepted by mistake, because the lines below read the
    // error.
    ASSERT_FALSE(batch.ok()) << c.name;
    EXPECT_EQ(batch.error().kind, Error::Kind::read_error) << c.name;
    // Only the start is compared, which leaves the wording after it free to change.
    EXPECT_TRUE(batch.error().message.starts_with(c.error_prefix))
        << c.name << ": got \"" << batch.error().message << "\"";
    // A body received in pieces is refused with the same words.
    ChunkedBody chunked;
    // Pieces of three bytes cut through keys, strings and escapes; "hello" arrives as 3 and 2
    // bytes. The empty body makes no append at all, so an untouched ChunkedBody is parsed as well.
    for (size_t at = 0; at < c.body.size(); at += 3)
      ASSERT_TRUE(chunked.append(c.body.data() + at, std::min<size_t>(3, c.body.size() - at)));
    auto from_chunks = parse_item_batch(chunked);
    ASSERT_FALSE(from_chunks.ok()) << c.name;
    // Here the full message must match, not just its prefix.
    EXPECT_EQ(from_chunks.error().message, batch.error().message) << c.name;
  }
}

// Bodies larger than one block, each string crossing block ends, read as from one buffer.
TEST(ItemBatch, ReadsAChunkedBodyAsTheWholeText) {
  std::string body = R"({"kind":"text","source_id":"notes","items":[)";
  // 3 MiB, which is 768 appends of 4096 bytes for this one string.
  const std::string big(3u << 20, 'w');
  body += R"({"content":")" + big + R"(","source_id":"big","source_type":"text"})";
  // Each small item brings its own leading comma, which works because the big item already stands
  // first in the list.
  for (int i = 0; i < 20000; ++i)
    body += R"(,{"content":"note )" + std::to_string(i) + R"(","source_id":")" + std::to_string(i) +
            R"(","source_type":"text"})";
  body += "]}";
  ChunkedBody chunked;
  for (size_t at = 0; at < body.size(); at += 4096)
    ASSERT_TRUE(chunked.append(body.data() + at, std::min<size_t>(4096, body.size() - at)));
  // Checked before parsing, so that bytes lost while appending are not mistaken for a parser
  // error.
  EXPECT_EQ(chunked.size(), body.size());
  auto batch = parse_item_batch(chunked);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  ASSERT_EQ(batch->items.size(), 20001u);
  EXPECT_EQ(batch->items[0].content, big);
  // The index runs one ahead of the note's number because the big item holds index 0.
  EXPECT_EQ(batch->items[20000].content, "note 19999");
}

// The process's address space in bytes (VmSize).
size_t address_space_bytes() {
  // The line reads like "VmSize:   12345 kB". Cutting seven characters drops the label, stoul
  // skips the blanks and stops at the unit, and 1024 turns kilobytes into bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Memory running out is the service's state, not the body's fault: never "not JSON".
TEST(ItemBatch, ReportsRunningOutOfMemoryAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves address space beyond any small limit";
#endif
  // Built before the fork, so these 96 MiB are already part of the size measured in the child. The
  // limit leaves 64 MiB on top of that, too little for even one more copy of the string.
  const std::string body = R"({"kind":"text","source_id":"n","items":[{"content":")" +
                           std::string(96u << 20, 'w') +
                           R"(","source_id":"1","source_type":"t"}]})";
  // The limit holds for a whole process, so only a child may take it on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a little, not for the copies of the long string the parser makes.
    const rlimit limit{address_space_bytes() + (64u << 20), RLIM_INFINITY};
    // Set after the size is measured and before the parse, so that the parser's own allocations
    // are what hits the limit.
    setrlimit(RLIMIT_AS, &limit);
    auto batch = parse_item_batch(body);
    // The child leaves through _exit, which skips exit handlers and keeps it from running on into
    // the remaining tests. Its exit code is its only report to the parent.
    if (batch.ok()) _exit(2);
    const bool named = batch.error().kind == Error::Kind::internal &&
                       batch.error().message == "out of memory reading the body";
    _exit(named ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // False when a signal ended the child, as an uncaught bad_alloc would do through abort; the exit
  // code means something only after this check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as a bad body; 2: parsed whole";
}

// Half of the ten texts are kept. A year beyond four digits needs its sign: "+10000-01-01" stays
// and "10000-01-01" goes. The date itself must exist too, so 29 February 2023 is dropped.
TEST(ItemBatch, KeepsItemsWhoseTimestampItCannotReadAndCountsThem) {
  struct Case {
    const char* timestamp;
    bool kept;  // the timestamp stays with the item
  };
  // Every form the host writes, years outside 0000-9999 included, and texts that are no date.
  const std::vector<Case> cases = {
      {"2024-05-01T18:30:00+00:00", true},       {"+10000-01-01T00:00:00+00:00", true},
      {"+33689-03-04T05:06:07.123+00:00", true}, {"-0001-12-31T23:59:59+00:00", true},
      {"-001200-06-15T00:00:00+00:00", true},    {"yesterday", false},
      {"2023-02-29T10:00:00Z", false},           {"10000-01-01T00:00:00+00:00", false},
      {"+999999999999-01-01T00:00:00Z", false},  {"", false},
  };
  std::string body = R"({"kind":"t","source_id":"n","items":[)";
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"content":"c","source_type":"t","source_id":")";
    body += std::to_string(i);
    body += R"(","timestamp":")";
    // Pasted in without escaping, so a text added to the table must not hold a quote or a
    // backslash.
    body += cases[i].timestamp;
    body += R"("})";
  }
  body += "]}";
  auto batch = parse_item_batch(body);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  // No item is lost with its timestamp, which also lets index i address the same case in both
  // lists below.
  ASSERT_EQ(batch->items.size(), cases.size());
  size_t dropped = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(batch->items[i].timestamp.has_value(), cases[i].kept) << cases[i].timestamp;
    if (cases[i].kept) {
      // The text is kept as sent and not rewritten: "-001200-06-15" keeps its leading zeros.
      EXPECT_EQ(*batch->items[i].timestamp, cases[i].timestamp);
    }
    dropped += !cases[i].kept;
  }
  EXPECT_EQ(batch->unreadable_timestamps, dropped);
}

}  // namespace
}  // namespace qnl::backend
