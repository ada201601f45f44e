/*
 * Follows source items from their JSON form to the HTTP request and back to the Status a caller
 * sees. Local servers stand in for the backend: one records requests, one accepts and never
 * answers, and one plays a proxy. The backend address comes from QNL_API_URL, which is read on
 * every call, so a test sets the variable before it sends and the scoped setting ends with its
 * block. Item posts and document uploads run through the same checks where they must behave alike,
 * as with stalls, cancelling and proxies. The remaining tests cover the URL, status line and UTF-8
 * helpers.
 */
#include "core/backend_client.h"
#include "common/http_status.h"
#include "common/unicode_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "commands/command_bridge.h"
#include "ingest/documents/documents_upload.h"
#include "test_support.h"

namespace qnl {
namespace {

using testing::RecordingServer;
using testing::ScopedEnv;

// An item with every optional field the wire test expects, a content that needs several kinds of
// escape, and metadata keys out of order, so that both escaping and sorting show in the output.
SourceItem full_item() {
  SourceItem item;
  item.source_type = "imessage";
  item.source_id = "42";
  item.content = "hi \"there\"\n\tok\\ é \x01";
  item.timestamp = "2001-01-01T00:00:00+00:00";
  item.thread_id = "chat1";
  item.author_identifier = "+15550001";
  item.is_user = false;
  item.subject = "s";
  item.metadata = {{"zeta", "1"}, {"alpha", "2"}};
  return item;
}

// Keys are sorted at each level, including inside the metadata. Fields the second item never sets
// are left out instead of being sent as null.
TEST(ItemBatch, WireBytesAreCompactWithSortedKeys) {
  SourceItem bare;
  bare.source_type = "text";
  bare.source_id = "a.md";
  bare.content = "x";
  const std::string body = item_batch_json("text", "notes", {full_item(), bare});
  EXPECT_EQ(
      body,
      R"({"items":[{"author_identifier":"+15550001","content":"hi \"there\"\n\tok\\ é \u0001",)"
      R"("is_user":false,"metadata":{"alpha":"2","zeta":"1"},"source_id":"42",)"
      R"("source_type":"imessage","subject":"s","thread_id":"chat1",)"
      R"("timestamp":"2001-01-01T00:00:00+00:00"},)"
      R"({"content":"x","source_id":"a.md","source_type":"text"}],)"
      R"("kind":"text","source_id":"notes"})");
}

// The JSON library serves as the reference here: its default objects keep their keys sorted and
// dump() writes no white space, so the two outputs can be compared byte for byte.
TEST(ItemBatch, MatchesASortedJsonTreeForAwkwardTexts) {
  std::vector<std::string> texts = {
      "",           "plain",    "\"\\/",         std::string("\0nul", 4), "\x7f del",
      "\b\f\n\r\t", "\x1f\x10", "emoji 😀 and ü", "line\u2028sep"};
  // Long texts are scanned a word at a time: each byte that needs an escape, and its harmless
  // neighbours, at every place in and across the words.
  for (const char special : {'"', '\\', '\0', '\x1f', '\n', ' ', '!', '#', '[', ']', '\x7f'}) {
    // 24 positions cover three words of eight bytes, so the special byte lands on each place
    // within a word and on both sides of each boundary. The non-ASCII tail keeps multi-byte
    // characters next to the last word.
    for (size_t at = 0; at < 24; ++at) {
      std::string text = "0123456789abcdefghijklmn\u00fc\u2028";
      text[at] = special;
      texts.push_back(text);
    }
  }
  for (const auto& text : texts) {
    SourceItem item;
    item.source_type = "t";
    item.source_id = text;
    item.content = text;
    // The text is used as a metadata key as well, because keys need the same escaping as values.
    item.metadata = {{text, text}};
    nlohmann::json tree = {{"kind", "k"}, {"source_id", "s"}};
    tree["items"] = nlohmann::json::array({{{"content", text},
                                            {"source_id", text},
                                            {"source_type", "t"},
                                            {"metadata", {{text, text}}}}});
    EXPECT_EQ(item_batch_json("k", "s", {item}), tree.dump()) << "text: " << text;
  }
}

// Encoding works on bytes, not characters, so "é" becomes two escapes. A percent sign is escaped
// too, which means that a segment already encoded would be encoded a second time.
TEST(PathSegment, EncodesEverythingButUnreservedBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"}, {"é", "%C3%A9"},         {"AZaz09-._~", "AZaz09-._~"}, {"", ""},
      {"%", "%25"},           {"?#&+", "%3F%23%26%2B"}};
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// An unset variable and one that is not valid UTF-8 both fall back to the local default.
TEST(BackendUrl, ReadsTheEnvironmentOnEveryCall) {
  {
    ScopedEnv env("QNL_API_URL", std::nullopt);
    EXPECT_EQ(system_environment().backend_url(), "http://127.0.0.1:8000");
  }
  {
    ScopedEnv env("QNL_API_URL", " http://h:1/ ");
    EXPECT_EQ(system_environment().backend_url(), " http://h:1/ ");  // used exactly as given
  }
  {
    ScopedEnv env("QNL_API_URL", "http://bad\xff");
    EXPECT_EQ(system_environment().backend_url(), "http://127.0.0.1:8000");
  }
}

TEST(BackendUrl, DropsOneTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/", "http://h:1"},         {"http://h:1//", "http://h:1/"},
      {"http://h:1/api/", "http://h:1/api"}, {"/", ""},
      {"http://h:1", "http://h:1"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QNL_API_URL", value);
    EXPECT_EQ(system_environment().backend_url(), expected) << value;
  }
  // The same rule seen from the server: with the slash kept, the path would arrive as
  // "//v1/users/u/sources/items".
  RecordingServer server;
  ScopedEnv env("QNL_API_URL", server.url() + "/");
  ASSERT_TRUE(post_items("u", "text", "notes", {full_item()}).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/users/u/sources/items");
}

// A code without a standard phrase still gives a full line with a placeholder, so error messages
// keep their shape.
TEST(StatusLine, UsesStandardReasonPhrases) {
  EXPECT_EQ(status_line_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_line_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_line_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain é 😀"));
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    // The bytes are printed escaped, since the raw ones would make the failure message itself
    // ill-formed.
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

// The message is compared for failures alone, so a successful case leaves it empty.
struct PostCase {
  const char* name;
  int status;
  const char* body;
  bool ok;
  const char* message;
};

// A failure message is made of "backend ", the status line, a colon and the body. With an empty
// body the colon and the space stay, and on success the body does not matter.
TEST(PostItems, SuccessAndFailureAnswers) {
  const PostCase cases[] = {
      {"created", 201, "ignored", true, ""},
      {"unprocessable", 422, "oops", false, "backend 422 Unprocessable Entity: oops"},
      {"server error, empty body", 500, "", false, "backend 500 Internal Server Error: "},
      {"unknown code", 599, "x", false, "backend 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    // The handler holds a reference to the current case, so the server is created inside the loop
    // and ends before the next case begins.
    RecordingServer server([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    ScopedEnv env("QNL_API_URL", server.url());
    Status result = post_items("u", "text", "notes", {full_item()});
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(result.error(), Error::http_error(c.message)) << c.name;
    }
  }
}

TEST(PostItems, SendsOneJsonPostToTheEncodedUserPath) {
  RecordingServer server;
  ScopedEnv env("QNL_API_URL", server.url());
  ASSERT_TRUE(post_items("a b/c", "text", "notes", {full_item()}).ok());
  ASSERT_TRUE(post_items("é", "text", "notes", {full_item()}).ok());
  // Dots are unreserved and pass the encoding unchanged. A client that resolved the ".." would
  // send /v1/sources/items, a different route.
  ASSERT_TRUE(post_items("..", "text", "notes", {full_item()}).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/users/a%20b%2Fc/sources/items");
  EXPECT_EQ(requests[1].path, "/v1/users/%C3%A9/sources/items");
  EXPECT_EQ(requests[2].path, "/v1/users/../sources/items");  // not squashed to another path
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(requests[0].body, item_batch_json("text", "notes", {full_item()}));
}

// A backend that accepts and never answers: the request ends at the stall bound or when
// stopped, for the item post and the document upload alike.
TEST(RequestLimits, SilentBackendEndsAtTheStallBoundOrOnStop) {
  testing::SilentServer silent;
  ScopedEnv env("QNL_API_URL", silent.url());
  testing::TempDir dir;
  const std::string document = (dir.path() / "letter.txt").string();
  testing::write_file(document, "Dear reader");
  using Request = std::function<Status(const RequestLimits&)>;
  // Both kinds of request are wrapped in one signature, so the same checks run on each. The upload
  // returns a report, which is reduced to a plain Status. It captures the document path by
  // reference, which is fine while the table is used inside this test.
  const std::pair<const char*, Request> requests[] = {
      {"items",
       [](const RequestLimits& limits) {
         return post_items("u", "text", "notes", {full_item()}, limits);
       }},
      {"upload",
       [&](const RequestLimits& limits) -> Status {
         auto report = upload_documents("u", {document}, limits);
         if (!report) return std::move(report).error();
         return Ok{};
       }},
  };
  for (const auto& [name, request] : requests) {
    {
      RequestLimits limits;
      // A short bound keeps the test quick. The stop token stays unset here, so nothing but the
      // stall can end the request.
      limits.stall = std::chrono::seconds(1);
      const Status result = request(limits);
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_EQ(result.error().kind, Error::Kind::http_error) << name;
      EXPECT_TRUE(result.error().message.starts_with("no answer from the backend: "))
          << result.error().message;
    }
    {
      std::stop_source stop;
      RequestLimits limits;
      limits.stop = stop.get_token();
      // The stop has to come from a second thread, because the request blocks this one. The pause
      // of 300 ms gives the request time to connect and hang first.
      std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
      });
      const Status result = request(limits);
      // Join before the assertion below: a failed ASSERT returns at once, and destroying a thread
      // that is still joinable ends the whole program.
      stopper.join();
      ASSERT_FALSE(result.ok()) << name;
      EXPECT_EQ(result.error(), Error::http_error("request cancelled: the host is shutting down"))
          << name;
      // Stopped before it starts: no connection at all.
      EXPECT_EQ(request(limits).error(), result.error()) << name;
    }
  }
}

// Stopping the runtime (the window quitting, a signal to `invoke`) answers a call whose
// request hangs.
TEST(RequestLimits, RuntimeStopCancelsAnIngestInFlight) {
  testing::SilentServer silent;
  ScopedEnv api("QNL_API_URL", silent.url());
  testing::TempDir home;
  // HOME points to a temporary folder, so the command reads the one note written below and not the
  // notes of whoever runs the test.
  ScopedEnv env("HOME", home.path().string());
  testing::write_file(home.path() / "Notes" / "a.md", "a note");
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  Runtime runtime;
  // The bridge is given a function that runs what it gets at once on the calling thread, so no
  // window or event loop is needed.
  CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
  bridge.handle("ingest_notes", OrderedJson::parse(R"({"userId":"u"})"),
                [&](bool ok, const OrderedJson& value) {
                  // The promise can be set once, so a second answer to the same call would throw.
                  answered.set_value({ok, value.dump()});
                });
  // The timeout is the expected result: it shows that handle() returned while the request was
  // still hanging, so the stop below really hits a call in flight.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  runtime.request_stop();
  // This waits without a limit, so a stop that failed to end the request would show as a hanging
  // test.
  const auto [ok, json] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(json,
            R"({"kind":"http_error","message":"request cancelled: the host is shutting down"})");
}

// The whole 127 range counts as loopback, and so does an IPv4 address mapped into IPv6. Host names
// are compared without regard to case or a final dot. "localhost" must be the last label:
// api.localhost counts, localhost.example does not.
TEST(LoopbackUrl, NamesOnlyThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8000", true},     {"http://127.9.8.7", true},
      {"http://localhost:8000/v1", true},  {"http://LOCALHOST.:1", true},
      {"http://api.localhost", true},      {"http://[::1]:8000", true},
      {"http://[::ffff:127.0.0.1]", true}, {"http://128.0.0.1", false},
      {"http://10.0.0.2:8000", false},     {"http://localhost.example", false},
      {"http://example.com", false},       {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

// A proxy from the environment never sees what goes to a loopback backend (item posts and
// uploads alike); a backend elsewhere is reached the way the user set it up.
TEST(Proxy, LoopbackBackendBypassesTheProxyOthersUseIt) {
  RecordingServer proxy;
  testing::TempDir dir;
  const std::string document = (dir.path() / "letter.txt").string();
  testing::write_file(document, "SECRET-NOTE");
  // Both spellings of the exception list are cleared, so that a bypass must come from the client
  // itself and not from the settings of the machine running the test.
  ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  ScopedEnv http_proxy("http_proxy", proxy.url()), all_proxy("ALL_PROXY", proxy.url());
  using Request = std::function<void()>;
  const std::pair<const char*, Request> requests[] = {
      {"items", [] { (void)post_items("u", "text", "notes", {full_item()}); }},
      {"upload", [&] { (void)upload_documents("u", {document}); }},
  };
  // The total runs over both kinds of request, since the proxy lives through the whole test while
  // each kind gets a new backend.
  size_t proxied = 0;
  for (const auto& [name, request] : requests) {
    RecordingServer backend([](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ingested":1})", "application/json");
    });
    for (const std::string& base :
         {backend.url(), "http://localhost:" + std::to_string(backend.port())}) {
      ScopedEnv api("QNL_API_URL", base);
      request();
    }
    // One request per address reached the backend directly, and the proxy's count has not moved.
    EXPECT_EQ(backend.requests().size(), 2u) << name;
    EXPECT_EQ(proxy.requests().size(), proxied) << name;

    // Names under .invalid never resolve, so this request can arrive somewhere only by way of the
    // proxy.
    ScopedEnv api("QNL_API_URL", "http://quenloft-backend.invalid:8000");
    request();
    ASSERT_EQ(proxy.requests().size(), ++proxied) << name;
    // A plain HTTP request through a proxy carries the full URL in its request line, so the host
    // name shows up in the recorded path.
    EXPECT_NE(proxy.requests().back().path.find("quenloft-backend.invalid"), std::string::npos)
        << proxy.requests().back().path;
  }
}

TEST(PostItems, NothingListeningIsAnHttpErrorWithTheClientsDescription) {
  int port;
  {
    // The server closes at the end of this block, which leaves a port number where a connection is
    // refused.
    RecordingServer closed;  // take a free port, then release it
    port = closed.port();
  }
  ScopedEnv env("QNL_API_URL", "http://127.0.0.1:" + std::to_string(port));
  Status result = post_items("u", "text", "notes", {full_item()});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Error::Kind::http_error);
  // The wording comes from the HTTP client and may differ between systems, so the test just asks
  // that there is some.
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
}  // namespace qnl
