#include "assets/asset_resolver.h"

#include <array>
#include <cstring>

namespace qnl {
namespace {

constexpr std::string_view kLandingKey = "/index.html";
constexpr std::array<std::string_view, 3> kSuffixes = {"", ".html", "/index.html"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops "scheme://authority" from an absolute URL, and the query and fragment from anything.
std::string_view url_path(std::string_view target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && target.find_first_of("/?#") == scheme_end + 1) {
    const std::size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// A path key built in place: the longest useful candidate is a key of the table, so
// anything longer cannot match and is never built.
class KeyBuffer {
 public:
  // Percent-decodes `path` with a leading "/", without one trailing "/". False when the
  // result would exceed `limit` bytes.
  bool assign(std::string_view path, std::size_t limit) {
    size_ = 0;
    if (path.empty() || path.front() != '/') push('/');
    for (std::size_t i = 0; i < path.size(); ++i) {
      char c = path[i];
      if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
          hex_value(path[i + 2]) >= 0) {
        c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
        i += 2;
      }
      if (size_ >= limit) return false;
      push(c);
    }
    if (size_ > 1 && bytes_[size_ - 1] == '/') --size_;
    return true;
  }

  // The key with `suffix` appended, or nothing when it would exceed `limit`.
  std::string_view with(std::string_view suffix, std::size_t limit) {
    if (size_ + suffix.size() > limit) return {};
    std::memcpy(bytes_.data() + size_, suffix.data(), suffix.size());
    return {bytes_.data(), size_ + suffix.size()};
  }

 private:
  void push(char c) { bytes_[size_++] = c; }

  std::array<char, kMaxAssetKeyLength + 1> bytes_;  // written before read; not cleared per request
  std::size_t size_ = 0;
};

}  // namespace

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view target) {
  const std::size_t limit = table.max_key_length;
  KeyBuffer key;
  // One byte of slack for a trailing "/" that assign() drops.
  if (key.assign(url_path(target), limit + 1)) {
    const std::string_view bare = key.with("", limit);
    // "/" alone is the root: the landing page below answers it.
    if (bare != "/") {
      for (const std::string_view suffix : kSuffixes) {
        const std::string_view candidate = key.with(suffix, limit);
        if (candidate.empty()) continue;
        if (const AssetEntry* entry = find_asset(table, candidate)) return entry;
      }
    }
  }
  return find_asset(table, kLandingKey);
}

}  // namespace qnl
