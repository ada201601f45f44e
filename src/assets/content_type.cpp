/*
 * Picks a media type by file name first and by content second. content_type_for compares the last
 * path segment with the known extensions and falls back to sniff_content_type, which tries binary
 * signatures and then markup prefixes. Each table is scanned in order and the first match wins.
 */
#include "assets/content_type.h"

#include <array>
#include <cstddef>
#include <utility>

namespace qnl {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Extensions must be written in lower case, because the comparison folds only the key's side.
constexpr std::array kByExtension = {
    Pair{".html", "text/html"},
    Pair{".js", "text/javascript"},
    Pair{".css", "text/css"},
    Pair{".txt", "text/plain"},
    Pair{".svg", "image/svg+xml"},
    Pair{".ico", "image/vnd.microsoft.icon"},
    Pair{".png", "image/png"},
    // Text formats that leading bytes cannot tell apart.
    Pair{".mjs", "text/javascript"},
    Pair{".json", "application/json"},
    Pair{".map", "application/json"},
    Pair{".webmanifest", "application/manifest+json"},
};

// Binary signatures; '?' in a pattern matches any byte.
constexpr std::array kSignatures = {
    Pair{"\x89PNG\r\n\x1a\n", "image/png"},
    Pair{"\xff\xd8\xff", "image/jpeg"},
    Pair{"GIF87a", "image/gif"},
    Pair{"GIF89a", "image/gif"},
    Pair{"RIFF????WEBPVP", "image/webp"},
    Pair{std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
    Pair{"%PDF-", "application/pdf"},
    Pair{"wOFF", "font/woff"},
    Pair{"wOF2", "font/woff2"},
    Pair{"PK\x03\x04", "application/zip"},
    Pair{"\x1f\x8b\x08", "application/gzip"},
    Pair{std::string_view("\0asm", 4), "application/wasm"},
};

// Markup prefixes, compared without regard to ASCII case after leading white space.
constexpr std::array kMarkup = {
    Pair{"<!doctype html", "text/html"},
    Pair{"<html", "text/html"},
    Pair{"<svg", "image/svg+xml"},
};

// Folds ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// The wildcard counts only in the pattern, not in the data. The WebP pattern therefore accepts any
// four bytes after "RIFF" and needs a head of at least 14 bytes.
bool matches_signature(std::string_view head, std::string_view pattern) {
  if (head.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && head[i] != pattern[i]) return false;
  }
  return true;
}

// `prefix` must already be lower case, as the entries of kMarkup are.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view sniff_content_type(std::string_view head) {
  // Signatures are matched at byte 0, before any skipping, since the leading bytes of a binary
  // format are significant.
  for (const auto& [pattern, type] : kSignatures) {
    if (matches_signature(head, pattern)) return type;
  }
  std::size_t start = 0;
  // A UTF-8 byte order mark is skipped only at the very start, ahead of the white space.
  if (head.substr(0, 3) == "\xef\xbb\xbf") start = 3;
  while (start < head.size() && (head[start] == ' ' || head[start] == '\t' || head[start] == '\n' ||
                                 head[start] == '\r' || head[start] == '\f')) {
    ++start;
  }
  const std::string_view text = head.substr(start);
  for (const auto& [prefix, type] : kMarkup) {
    if (starts_with_ignoring_case(text, prefix)) return type;
  }
  return "application/octet-stream";
}

std::string_view content_type_for(std::string_view key, std::string_view head) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // The dot is part of each extension, so "a.mjs" does not match ".js" and "a.js.map" is typed by
  // ".map".
  for (const auto& [extension, type] : kByExtension) {
    if (ends_with_ignoring_case(name, extension)) return type;
  }
  return sniff_content_type(head);
}

}  // namespace qnl
