// Request paths to assets, for any method.
#include "assets/asset_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "assets/asset_server.h"
#include "core/error_text.h"
#include "test_site_assets.h"

namespace qnl {
namespace {

// One request and the key its response must carry. The key names the entry that was served, so
// "/index.html" beside an unknown path means the request fell back to the landing page.
struct ResolveCase {
  const char* name;
  std::string_view method;
  std::string_view path;
  std::string_view key;
};

// The resolution steps, on the fixture whose files are all known.
const ResolveCase kSiteCases[] = {
    {"start page through its index file", "GET", "/welcome", "/welcome/index.html"},
    {"page with trailing slash", "GET", "/connect/", "/connect/index.html"},
    {"page with query", "GET", "/connect?from=welcome", "/connect/index.html"},
    {"page with slash and query", "GET", "/connect/?from=welcome&x=1", "/connect/index.html"},
    {"page with fragment", "GET", "/connect#sources", "/connect/index.html"},
    {"index file by its own path", "GET", "/connect/index.html", "/connect/index.html"},
    {"root", "GET", "/", "/index.html"},
    {"empty path", "GET", "", "/index.html"},
    {"query alone", "GET", "?x=1", "/index.html"},
    {"not-found page by its html file", "GET", "/404.html", "/404.html"},
    {"not-found page by its index file", "GET", "/404/index.html", "/404/index.html"},
    {"identity request of the site server", "GET", "/api/auth/me", "/index.html"},
    {"chat request of the site server", "POST", "/api/chat", "/index.html"},
    {"page data request falls through", "GET", "/curate.txt", "/index.html"},
    {"page data request with query falls through", "GET", "/curate.txt?job=7&user=u",
     "/index.html"},
    {"page with its query parameters", "GET", "/curate?job=7&user=u", "/curate/index.html"},
    {"keys are case-sensitive", "GET", "/Welcome", "/index.html"},
    {"doubled slash is not collapsed", "GET", "//welcome", "/index.html"},
    {"only one trailing slash is removed", "GET", "/welcome//", "/index.html"},
    {"absolute URL", "GET", "http://127.0.0.1:8080/connect?x=1", "/connect/index.html"},
    {"private scheme URL", "GET", "qnl://app/welcome", "/welcome/index.html"},
    {"path without leading slash", "GET", "connect", "/connect/index.html"},
    {"encoded trailing slash", "GET", "/connect%2F", "/connect/index.html"},
    {"encoded letters", "GET", "/%63onnect", "/connect/index.html"},
    {"stray percent", "GET", "/%", "/index.html"},
    {"bad escape", "GET", "/%zzconnect", "/index.html"},
    {"dot segments are not files", "GET", "/welcome/../connect", "/index.html"},
    {"other methods", "PUT", "/welcome", "/welcome/index.html"},
    {"delete", "DELETE", "/api/auth/signout", "/index.html"},
    {"head", "HEAD", "/connect", "/connect/index.html"},
    {"stale hashed script", "GET", "/assets/index-00000000.js", "/index.html"},
};

// Paths that name a stored file directly. The lookup has to follow both the cutting of the query
// and the decoding: "/notes/read%20me.txt" and "/notes/read me.txt" must meet at the same key, and
// "?v=1" must not become part of the script's key.
const ResolveCase kFixtureFileCases[] = {
    {"step two for a data file", "GET", "/index.txt", "/index.txt"},
    {"page data file", "GET", "/welcome/index.txt", "/welcome/index.txt"},
    {"script", "GET", "/assets/app-3fA9c2Qx.js?v=1", "/assets/app-3fA9c2Qx.js"},
    {"encoded space", "GET", "/notes/read%20me.txt", "/notes/read me.txt"},
    {"raw space", "GET", "/notes/read me.txt", "/notes/read me.txt"},
    {"download", "GET", "/downloads/Quenloft.dmg", "/downloads/Quenloft.dmg"},
};

// Runs the rows against one table. The checks are EXPECT, so a failing row is reported by its name
// and the later rows still run.
void expect_cases(const AssetTable& table, std::span<const ResolveCase> cases) {
  for (const auto& c : cases) {
    const AssetResponse response = serve_asset(table, c.method, c.path);
    // Fallback rows expect 200 as well: in a table that has a landing page, an unknown path is
    // answered with that page and not with 404.
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.key, c.key) << c.name << ": " << c.path;
  }
}

TEST(AssetResolver, PathsResolveThroughTheSteps) {
  expect_cases(test_site_assets(), kSiteCases);
  expect_cases(test_site_assets(), kFixtureFileCases);
}

// What the embedded pages must answer: the start page, the site server's paths, and every
// page route in each of its spellings.
TEST(AssetResolver, EmbeddedPagesAnswerTheirRoutes) {
  // The fixed rows cover paths whose answers do not depend on which pages are embedded beyond the
  // start page and the landing page. The loop below takes the remaining routes from the table
  // itself, so a new page is covered without an edit here.
  const AssetTable& table = embedded_assets();
  const ResolveCase cases[] = {
      {"start page", "GET", "/welcome", "/welcome/index.html"},
      {"root", "GET", "/", "/index.html"},
      {"identity request", "GET", "/api/auth/me", "/index.html"},
      {"chat request", "POST", "/api/chat", "/index.html"},
      {"page data request", "GET", "/welcome.txt", "/index.html"},
  };
  expect_cases(table, cases);
  // Counts the pages that were tried. Without the final check, a table with no page folders would
  // pass because the loop had nothing to compare.
  int routes = 0;
  for (const auto& entry : table.entries) {
    // The root index is left out because removing "/index.html" from it leaves an empty route. Its
    // spellings are checked by the fixed rows and by the resolution cases.
    if (!entry.key.ends_with("/index.html") || entry.key == "/index.html") continue;
    ++routes;
    // Cuts the 11 characters of "/index.html" from the end: "/welcome/index.html" has 19 and
    // leaves the 8 of "/welcome".
    const std::string route(
        entry.key.substr(0, entry.key.size() - std::string_view("/index.html").size()));
    // Compared by content: "/404" meets "/404.html" first, which holds the same bytes.
    for (const std::string& path : {route, route + "/", route + "?job=1&user=u", route + "/?x#y"}) {
      // The etag is built from a digest of the file's bytes, so equal tags stand for equal pages
      // and nothing has to be decompressed here.
      EXPECT_EQ(serve_asset(table, "GET", path).etag, entry.etag) << path;
    }
  }
  EXPECT_GT(routes, 0);
  for (const auto& entry : table.entries) {
    EXPECT_EQ(serve_asset(table, "GET", entry.key).key, entry.key) << "every key answers itself";
  }
}

// The spellings may resolve to two different entries, "/404.html" and "/404/index.html", so the
// decoded bodies are compared and not the keys.
TEST(AssetResolver, EveryNotFoundPathServesTheSameBytes) {
  for (const auto* table : {&test_site_assets(), &embedded_assets()}) {
    const auto reference = serve_asset(*table, "GET", "/404.html").body();
    // A fatal check, since the loop below dereferences the reference body.
    ASSERT_TRUE(reference.ok());
    for (std::string_view path : {"/404", "/404/", "/404/index.html", "/404?x"}) {
      const auto body = serve_asset(*table, "GET", path).body();
      ASSERT_TRUE(body.ok()) << path;
      EXPECT_TRUE(*body == *reference) << path;
    }
  }
}

TEST(AssetResolver, UnknownPathsGetTheLandingPageHtml) {
  // Pages parse the identity answer as JSON; the landing page must not parse.
  const auto landing = serve_asset(test_site_assets(), "GET", "/api/auth/me");
  // The type belongs to the page that was served, although the request looks like an API call. The
  // body check below completes this: a text that starts with "<" is not valid JSON.
  EXPECT_EQ(landing.content_type, "text/html");
  const auto body = landing.body();
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->starts_with("<!doctype html>"));
}

// The "w" paths match no key, so they must end at the landing page however long they are. The
// lengths sit around the table's longest key and around the general key limit, with one far beyond
// both.
TEST(AssetResolver, OverlongPathsFallBackWithoutOverflow) {
  const AssetTable& table = test_site_assets();
  for (std::size_t length : {table.max_key_length, table.max_key_length + 1, kMaxAssetKeyLength,
                             kMaxAssetKeyLength + 1, std::size_t{100000}}) {
    // The leading slash comes on top of the repeated letters, so a path has length + 1 characters,
    // and length + 2 with the trailing slash added below.
    std::string path(1, '/');
    path.append(length, 'w');
    EXPECT_EQ(serve_asset(table, "GET", path).key, "/index.html") << length;
    EXPECT_EQ(serve_asset(table, "GET", path + "/").key, "/index.html") << length;
  }
  // The longest key, with the trailing slash that is removed, still resolves.
  const AssetEntry* longest = &table.entries[0];
  // Finds the longest key by scanning, starting from the first entry, so the table must not be
  // empty. Among keys of equal length the first one stays.
  for (const auto& entry : table.entries) {
    if (entry.key.size() > longest->key.size()) longest = &entry;
  }
  // This request is one character longer than the longest key. A length limit applied to the raw
  // path, before the slash is removed, would send it to the landing page.
  EXPECT_EQ(serve_asset(table, "GET", std::string(longest->key) + "/").key, longest->key);
}

struct TypeCase {
  std::string_view path;
  std::string_view content_type;
};

// The type follows the entry that was found and not the requested path: "/api/chat" has no entry
// of its own, resolves to "/index.html" and is therefore "text/html".
TEST(AssetResolver, ContentTypesFollowTheResolvedKey) {
  const TypeCase cases[] = {
      {"/welcome", "text/html"},
      {"/assets/app-3fA9c2Qx.js", "text/javascript"},
      {"/assets/site-Qz81LmN0.css", "text/css"},
      {"/index.txt", "text/plain"},
      {"/icon.svg", "image/svg+xml"},
      {"/downloads/Quenloft.dmg", "application/octet-stream"},
      {"/api/chat", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_asset(test_site_assets(), "GET", c.path).content_type, c.content_type)
        << c.path;
  }
}

// A one-entry table written by hand: the slot is always 0 with a single bucket.
const unsigned char kNotBrotli[] = "plain text, not a Brotli stream";
constexpr Displacement kOneBucket[] = {{0, 0}};

// Without "/index.html" there is nothing to fall back to, so an unknown path becomes a 404. The
// single entry points at bytes that are no Brotli stream, yet it is served with 200: finding an
// entry does not decode it, that happens in body().
TEST(AssetResolver, TableWithoutLandingPageAnswersNotFound) {
  constexpr AssetEntry entries[] = {{"/only.txt", 0, 5, 5, "text/plain", "\"x\""}};
  // The 9 is the length of "/only.txt", the longest key here. It has to match the entries, as the
  // table is filled by hand.
  const AssetTable table{1, kOneBucket, entries, kNotBrotli, 9, {}, {}};
  EXPECT_EQ(serve_asset(table, "GET", "/only.txt").status, 200);
  const AssetResponse missing = serve_asset(table, "GET", "/other");
  EXPECT_EQ(missing.status, 404);
  // A 404 names no entry but still has a readable body, and the size it announces must agree with
  // that body.
  EXPECT_TRUE(missing.key.empty());
  const auto body = missing.body();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), missing.size);
}

TEST(AssetResolver, BytesThatDoNotDecodeAreAnErrorNotAnEmptyPage) {
  // The stored length is sizeof minus one, which drops the terminating zero of the literal and
  // leaves 31 bytes. The 20 is the size the decoded page is claimed to have.
  constexpr AssetEntry entries[] = {
      {"/index.html", 0, sizeof(kNotBrotli) - 1, 20, "text/html", "\"x\""}};
  const AssetTable table{1, kOneBucket, entries, kNotBrotli, 11, {}, {}};
  // The lookup succeeds here, so the failure can only surface when the body is asked for. It must
  // arrive as an error, because an empty string would look like a valid empty page.
  const auto body = serve_asset(table, "GET", "/").body();
  ASSERT_FALSE(body.ok());
  EXPECT_NE(describe(body.error()).find("decode"), std::string::npos) << describe(body.error());

  // A valid stream whose recorded size is wrong is caught the same way.
  const AssetTable& real = test_site_assets();
  const AssetEntry* page = find_asset(real, "/welcome/index.html");
  ASSERT_NE(page, nullptr);
  // One byte too few and one too many: the decoded length must equal the recorded size exactly, so
  // neither a short buffer nor a partly filled one may pass.
  for (std::uint64_t size : {page->size - 1, page->size + 1}) {
    EXPECT_FALSE(decompress_asset(compressed_bytes(real, *page), size).ok()) << size;
  }
}

}  // namespace
}  // namespace qnl
