// Content coding, validators and caching of the page server.
#include "shell/serve/http_negotiation.h"

#include <gtest/gtest.h>

namespace qnl {
namespace {

// One Accept-Encoding value and whether a Brotli body may be sent for it.
struct AcceptCase {
  std::string_view header;
  bool brotli;
};

// A quality of zero refuses a coding, while 0.001 still admits it. An entry for "br" outranks "*"
// wherever it stands, so "*, br;q=0" refuses. Coding names must match whole, without regard to
// case.
TEST(HttpNegotiation, AcceptEncodingAdmitsBrotli) {
  const AcceptCase cases[] = {
      {"br", true},
      {"gzip, deflate, br", true},
      {"gzip, deflate, br, zstd", true},
      {"BR", true},
      {" br ;q=0.5", true},
      {"br;q=1.0", true},
      {"br;q=0", false},
      {"br; q=0.000", false},
      {"br;Q=0", false},
      {"br;q=0.001", true},
      {"gzip, deflate", false},
      {"", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"br;q=0, *", false},
      {"*, br;q=0", false},
      {"gzip;q=0, *;q=0.1", true},
      {"brotli", false},
      {"xbr", false},
      {",,br,,", true},
      {"br;level=5", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts_brotli(c.header), c.brotli) << "'" << c.header << "'";
}

struct MatchCase {
  std::string_view if_none_match;
  std::string_view etag;
  bool matches;
};

// Weak comparison ignores a "W/" prefix, but the quoted text must be equal in full. An empty etag
// matches nothing, not even an empty quoted tag.
TEST(HttpNegotiation, IfNoneMatchUsesWeakComparison) {
  const MatchCase cases[] = {
      {"\"abc\"", "\"abc\"", true},
      {"W/\"abc\"", "\"abc\"", true},
      {"\"x\", \"abc\"", "\"abc\"", true},
      {"\"x\",W/\"abc\"", "\"abc\"", true},
      {"*", "\"abc\"", true},
      {" * ", "\"abc\"", true},
      {"\"abc-br\"", "\"abc\"", false},
      {"\"abc\"", "\"abc-br\"", false},
      {"abc", "\"abc\"", false},
      {"\"ab\"", "\"abc\"", false},
      {"", "\"abc\"", false},
      {"\"\"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etag_matches(c.if_none_match, c.etag), c.matches)
        << c.if_none_match << " vs " << c.etag;
  }
}

// The suffix goes inside the quotes, so a cached Brotli body is not confirmed by the tag of the
// plain one.
TEST(HttpNegotiation, BrotliFormHasItsOwnStrongTag) {
  EXPECT_EQ(brotli_etag("\"abc\""), "\"abc-br\"");
  EXPECT_FALSE(etag_matches(brotli_etag("\"abc\""), "\"abc\""));
}

TEST(HttpNegotiation, OnlyHashedBuildFilesAreImmutable) {
  // The age is 365 days of 86400 seconds. The other keys can get new content under the same name,
  // so "no-cache" makes clients ask again before reuse.
  EXPECT_EQ(cache_control_for("/assets/app-3fA9c2Qx.js"), "public, max-age=31536000, immutable");
  for (std::string_view key : {"/index.html", "/welcome/index.html", "/index.txt", "/icon.png",
                               "/downloads/Quenloft.dmg", "/assets"}) {
    EXPECT_EQ(cache_control_for(key), "no-cache") << key;
  }
}

}  // namespace
}  // namespace qnl
