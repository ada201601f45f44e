// The page server over real HTTP on an ephemeral loopback port.
#include "shell/serve/asset_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "assets/asset_server.h"
#include "odd_site_assets.h"
#include "shell/serve/http_negotiation.h"
#include "test_site_assets.h"

namespace qnl {
namespace {

// Runs a real server for one table on its own thread for the life of the object. The port is bound
// before the thread starts, so port() is fixed by the time a test connects. The destructor stops
// the accept loop before joining; without the stop the join would not return.
class AssetServer {
 public:
  explicit AssetServer(const AssetTable& table) {
    install_asset_routes(server_, table);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave the thread waiting.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AssetServer() {
    server_.stop();
    thread_.join();
  }
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  int port() const { return port_; }

  // A client that shows the bytes exactly as sent.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_decompress(false);
    return client;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Takes the expected body from serve_asset directly, bypassing HTTP. A failed decode gives a
// marker text, so the comparison in the test fails readably.
std::string plain_bytes(const AssetTable& table, std::string_view key) {
  const auto body = serve_asset(table, "GET", key).body();
  return body.ok() ? *body : std::string("<decode failed>");
}

const AssetEntry& entry_for(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset(table, key);
  EXPECT_NE(entry, nullptr) << key;
  return *entry;
}

struct CodingCase {
  const char* name;
  const char* accept_encoding;  // nullptr: header left out
  bool brotli;
};

// Each case asks for the same page, so only the coding may change the answer: body,
// Content-Encoding and ETag differ, while type, Vary and caching stay the same.
TEST(AssetHttp, SendsStoredBrotliBytesOnlyWhenAccepted) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  auto client = server.client();
  const AssetEntry& page = entry_for(table, "/welcome/index.html");
  const CodingCase cases[] = {
      {"br", "br", true},
      {"browser list", "gzip, deflate, br", true},
      {"gzip only", "gzip, deflate", false},
      {"br refused", "br;q=0, gzip", false},
      {"identity", "identity", false},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.accept_encoding) headers.emplace("Accept-Encoding", c.accept_encoding);
    const auto res = client.Get("/welcome", headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << c.name;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << c.name;
    if (c.brotli) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "br") << c.name;
      // Equality with the table's bytes shows that the stored stream was passed on without being
      // recoded.
      EXPECT_TRUE(res->body == compressed_bytes(table, page)) << c.name;
      EXPECT_EQ(res->get_header_value("ETag"), brotli_etag(page.etag)) << c.name;
    } else {
      // Neither Brotli nor the library's own gzip may touch the plain body.
      EXPECT_FALSE(res->has_header("Content-Encoding")) << c.name;
      EXPECT_EQ(res->body, plain_bytes(table, page.key)) << c.name;
      EXPECT_EQ(res->get_header_value("ETag"), page.etag) << c.name;
    }
  }
}

// Expects the whole body with status 200 for each form of Range, in both codings. A cut or
// overlong answer would show in Content-Length or in the byte comparison.
TEST(AssetHttp, RangeIsIgnoredAndNothingPastTheBodyIsSent) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  auto client = server.client();
  const AssetEntry& page = entry_for(table, "/welcome/index.html");
  const std::string plain = plain_bytes(table, page.key);
  const std::string brotli(compressed_bytes(table, page));
  const size_t size = plain.size();
  // The ranges below subtract 5 from the size and reach up to byte 6, so a tiny page would turn
  // them into different cases.
  ASSERT_GT(size, 10u);
  struct Case {
    std::string name;
    std::string range;
  };
  // With a plain size of 1000 the first range reads "bytes=995-6000" and the longer suffix
  // "bytes=-4000". The plain size is used for the Brotli requests too, although their body has its
  // own length.
  const Case cases[] = {
      {"starts inside, ends past the end",
       "bytes=" + std::to_string(size - 5) + "-" + std::to_string(size + 5000)},
      {"far past the end", "bytes=0-60000000"},
      {"starts past the end", "bytes=99999999-"},
      {"open end", "bytes=3-"},
      {"suffix longer than the body", "bytes=-" + std::to_string(size * 4)},
      {"suffix", "bytes=-4"},
      {"inside", "bytes=1-4"},
      {"several", "bytes=0-1,4-6,99999999-"},
  };
  for (const Case& c : cases) {
    for (const bool br : {false, true}) {
      const std::string name = c.name + (br ? " (br)" : "");
      const auto res =
          client.Get("/welcome", {{"Range", c.range}, {"Accept-Encoding", br ? "br" : "identity"}});
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 200) << name;
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "none") << name;
      EXPECT_FALSE(res->has_header("Content-Range")) << name;
      const std::string& whole = br ? brotli : plain;
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(whole.size())) << name;
      EXPECT_TRUE(res->body == whole) << name;
    }
  }
}

// A validator is current only for the coding it was issued with. The server compares it with the
// tag of the form it would send now, so the plain tag matches an identity request and misses a br
// request, and the other way round.
TEST(AssetHttp, MatchingValidatorGives304ForGetAndHead) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  auto client = server.client();
  const AssetEntry& page = entry_for(table, "/connect/index.html");
  const std::string plain_tag(page.etag);
  const std::string br_tag = brotli_etag(page.etag);
  struct Case {
    const char* name;
    const char* method;
    std::string if_none_match;
    const char* accept_encoding;
    int status;
  };
  const Case cases[] = {
      {"plain tag, plain request", "GET", plain_tag, "identity", 304},
      {"br tag, br request", "GET", br_tag, "br", 304},
      {"weak form", "GET", "W/" + plain_tag, "identity", 304},
      {"in a list", "GET", "\"old\", " + br_tag, "br", 304},
      {"head", "HEAD", plain_tag, "identity", 304},
      {"plain tag, br request", "GET", plain_tag, "br", 200},
      {"br tag, plain request", "GET", br_tag, "identity", 200},
      {"other page's tag", "GET", std::string(entry_for(table, "/index.html").etag), "identity",
       200},
      {"post ignores validators", "POST", plain_tag, "identity", 200},
  };
  for (const auto& c : cases) {
    // Filled in by hand so that one loop can send GET, HEAD and POST with the same headers.
    httplib::Request req;
    req.method = c.method;
    req.path = "/connect/";
    req.set_header("If-None-Match", c.if_none_match);
    req.set_header("Accept-Encoding", c.accept_encoding);
    const auto res = client.send(req);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // Holds for 304 as well: the server sets ETag before it decides on the status.
    EXPECT_TRUE(res->has_header("ETag")) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(res->body.empty()) << c.name;
    }
  }
}

// One connection written by hand: a request, its whole answer, then the next request on
// the same socket (browsers reuse connections but never pipeline).
class RawConnection {
 public:
  // The timeout of 5 seconds bounds each recv, so a server that never completes an answer cannot
  // hang the test. A failed connect is remembered, and exchange then returns an empty string.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends `request` and returns one answer (head and Content-Length body), or what arrived
  // before the connection closed or went quiet.
  std::string exchange(std::string_view request) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // kill the whole test process. A short send counts as a failure too.
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(request.size())) {
      return {};
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = answer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // Only a length inside the head counts: without the header, find gives npos, which is
        // larger than head_end, and the body length is taken as 0. The 16 skips "Content-Length: "
        // itself, and stoul stops at the line end.
        const std::size_t length_at = answer.find("Content-Length: ");
        const std::size_t length =
            length_at < head_end ? std::stoul(answer.substr(length_at + 16)) : 0;
        // With head_end 150 and length 1000 the answer is complete at 1154 bytes, the 4 being the
        // separator after the head.
        if (answer.size() >= head_end + 4 + length) return answer;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // 0 means the peer closed, a negative value an error or the timeout; the partial answer goes
      // back for the caller to judge.
      if (n <= 0) return answer;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends each request, then a second one on the same connection. Bytes of the first body left
// unread would be taken for the start of the second request, so a clean second answer shows that
// the body was consumed.
TEST(AssetHttp, EveryMethodGetsThePageAndBodiesKeepTheConnectionUsable) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  const std::string landing = plain_bytes(table, "/index.html");
  const std::string welcome = plain_bytes(table, "/welcome/index.html");
  const std::string json = R"({"messages":[{"role":"user","content":"hello"}]})";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::string sized = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  // `json` has 48 bytes, so this sends one chunk of 48 / 16 = 3 bytes and then the closing zero
  // chunk. Chunk sizes are hexadecimal, where 3 reads the same.
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" +
                              std::to_string(json.size() / 16) + "\r\n" +
                              json.substr(0, json.size() / 16) + "\r\n0\r\n\r\n";
  std::vector<Case> cases;
  // HEAD would not fit here: the loop below looks for the page text in each answer, and HEAD has
  // no body.
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "GET"}) {
    cases.push_back({method, std::string(method) + " /api/chat HTTP/1.1\r\nHost: t\r\n" + sized});
  }
  cases.push_back({"POST chunked", "POST /api/chat HTTP/1.1\r\nHost: t\r\n" + chunked});
  // A length of 0 counts as no body in carries_body, so this POST is answered before routing.
  cases.push_back(
      {"POST empty", "POST /api/chat HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"});
  // TRACE and CONNECT have no method route; the pre-routing handler answers them and adds
  // "Connection: close".
  cases.push_back({"TRACE", "TRACE /api/chat HTTP/1.1\r\nHost: t\r\n\r\n"});
  cases.push_back({"CONNECT", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: t\r\n\r\n"});
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    const std::string first = connection.exchange(c.request);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << "\n" << first;
    EXPECT_NE(first.find(landing), std::string::npos) << c.name;
    // The next request on the connection must parse cleanly after the body.
    const std::string second = connection.exchange("GET /welcome HTTP/1.1\r\nHost: t\r\n\r\n");
    // After an announced close there may be no second answer to check.
    if (first.find("Connection: close") != std::string::npos) continue;
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << "\n" << second;
    EXPECT_NE(second.find(welcome), std::string::npos) << c.name;
  }
}

// Asks for identity to reach the branch that declares the uncompressed size without decompressing
// anything.
TEST(AssetHttp, HeadSendsLengthWithoutBody) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  auto client = server.client();
  const AssetEntry& dmg = entry_for(table, "/downloads/Quenloft.dmg");
  const auto res = client.Head("/downloads/Quenloft.dmg", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(dmg.size));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(res->body.empty());
}

// Caching follows the resolved asset, not the URL: both requests are for /assets/ names, but the
// unknown one resolves to the landing page, whose key lies outside that prefix.
TEST(AssetHttp, HashedScriptsAreImmutableAndFallbacksAreNot) {
  const AssetTable& table = test_site_assets();
  AssetServer server(table);
  auto client = server.client();
  const auto script = client.Get("/assets/app-3fA9c2Qx.js", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A script name from an older build gets the landing page, which must not be cached for good.
  const auto stale = client.Get("/assets/app-00000000.js", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(stale->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(AssetHttp, EmptyFileAndEncodedNames) {
  const AssetTable& table = odd_site_assets();
  AssetServer server(table);
  auto client = server.client();
  for (const char* coding : {"identity", "br"}) {
    const auto empty = client.Get("/empty.txt", {{"Accept-Encoding", coding}});
    ASSERT_TRUE(empty) << coding;
    EXPECT_EQ(empty->status, 200) << coding;
    // The plain form has no bytes at all, while the br form is the stored stream and is compared
    // with the table.
    if (std::string_view(coding) == "identity") {
      EXPECT_TRUE(empty->body.empty());
      EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
    } else {
      EXPECT_TRUE(empty->body == compressed_bytes(table, entry_for(table, "/empty.txt")));
    }
  }
  struct NameCase {
    const char* target;
    const char* key;
  };
  // Percent-encoded targets must be decoded before the lookup: %C3%A9 is the two-byte UTF-8 form
  // of é, and %25 a plain percent sign.
  for (const auto& c :
       {NameCase{"/say%20%22hi%22.txt", "/say \"hi\".txt"}, NameCase{"/100%25.txt", "/100%.txt"},
        NameCase{"/caf%C3%A9/men%C3%BC.txt", "/café/menü.txt"},
        NameCase{"/back%5Cslash.txt", "/back\\slash.txt"}}) {
    const auto res = client.Get(c.target, {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->body, plain_bytes(table, c.key)) << c.target;
    // Both sides of the comparison above go through serve_asset, so two fallbacks to the landing
    // page would compare equal; this looks for text of the file itself.
    EXPECT_NE(res->body.find("contents of"), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace qnl
