// Media types by extension, then by leading bytes.
#include "assets/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace qnl {
namespace {

// A file as the classifier sees it: its key and its leading bytes. An empty head shows that the
// extension alone decides the row, or that nothing is left to decide it.
struct TypeCase {
  const char* name;
  std::string_view key;
  std::string_view head;
  std::string_view expected;
};

TEST(ContentType, ExtensionThenSignatureThenOctetStream) {
  using namespace std::string_view_literals;
  // The extension decides first, so "/page.html" stays HTML although its bytes are those of a PNG.
  // An extension without a type of its own leaves the choice to the content: "/archive.html.dmg"
  // is judged by ".dmg", then by its text, and becomes HTML. A dot in a folder name gives no
  // extension. The sv suffix is needed where the bytes contain a zero, since a view made from a
  // plain literal would end at the first one.
  const TypeCase cases[] = {
      {"page", "/welcome/index.html", "", "text/html"},
      {"script", "/assets/app-1a2b.js", "", "text/javascript"},
      {"module script", "/assets/w.mjs", "", "text/javascript"},
      {"stylesheet", "/assets/site.css", "", "text/css"},
      {"page data", "/connect/index.txt", "", "text/plain"},
      {"vector icon", "/icon.svg", "", "image/svg+xml"},
      {"favicon", "/favicon.ico", "", "image/vnd.microsoft.icon"},
      {"png", "/icon.png", "", "image/png"},
      {"extension case is ignored", "/LOGO.PNG", "", "image/png"},
      {"extension wins over content", "/page.html", "\x89PNG\r\n\x1a\n", "text/html"},
      {"json", "/manifest.json", "{}", "application/json"},
      {"only the last dot counts", "/archive.html.dmg", "<!doctype html>", "text/html"},
      {"dot in a folder name", "/v1.js/readme", "", "application/octet-stream"},
      {"disk image placeholder text", "/downloads/Quenloft.dmg", "The macOS disk image",
       "application/octet-stream"},
      {"disk image bytes", "/downloads/Quenloft.dmg", "x\x01\x73\x0d\x62\x62\x60"sv,
       "application/octet-stream"},
      {"png without extension", "/logo", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
      {"jpeg", "/photo", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"gif", "/anim", "GIF89a", "image/gif"},
      {"webp", "/pic", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"riff that is not webp", "/sound", "RIFF\x10\0\0\0WAVEfmt "sv, "application/octet-stream"},
      {"icon", "/icon", "\0\0\1\0\1\0"sv, "image/vnd.microsoft.icon"},
      {"pdf", "/paper", "%PDF-1.7", "application/pdf"},
      {"woff2", "/font", "wOF2", "font/woff2"},
      {"zip", "/bundle", "PK\x03\x04", "application/zip"},
      {"wasm", "/code", "\0asm\1\0\0\0"sv, "application/wasm"},
      {"html after white space and case", "/page", " \n<!DOCTYPE HTML>", "text/html"},
      {"html after a byte order mark", "/page", "\xef\xbb\xbf<html>", "text/html"},
      {"svg markup", "/drawing", "<svg xmlns=", "image/svg+xml"},
      {"truncated signature", "/short", "\x89PN", "application/octet-stream"},
      {"empty file", "/empty", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The row's name is printed because several heads are not printable text.
    EXPECT_EQ(content_type_for(c.key, c.head), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qnl
