/*
 * Decides from raw header values whether Brotli may be sent, whether the client's copy is current,
 * and how long an answer may be cached. List headers are split by for_each_item, and
 * quality_is_zero judges the parameters of each coding. Malformed input yields an answer, not an
 * error.
 */
#include "shell/serve/http_negotiation.h"

#include <cstddef>

namespace qnl {
namespace {

constexpr std::string_view kSpace = " \t";

std::string_view trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A quality value of zero ("0", "0.0", "0.000") refuses the coding; anything else admits it.
bool quality_is_zero(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !equals_ignoring_case(trim(param.substr(0, eq)), "q"))
      continue;
    const std::string_view value = trim(param.substr(eq + 1));
    // Only a value starting with 0 can be zero, and any other digit after it lifts it: "0.000"
    // refuses the coding, "0.001" admits it. A missing value admits it too.
    if (value.empty() || value.front() != '0') return false;
    return value.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

// Calls `visit(item)` for each comma-separated, trimmed, non-empty item of a header list.
template <typename Visit>
void for_each_item(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) visit(item);
  }
}

// Drops a weak prefix "W/" so that tags compare by their opaque part.
std::string_view opaque_tag(std::string_view tag) {
  if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool accepts_brotli(std::string_view accept_encoding) {
  // An explicit "br" outranks "*" wherever it stands: "br;q=0, *" sets brotli to 0 and wildcard to
  // 1 and gives false, while "*" alone gives true. When a coding is repeated, the last one counts.
  int brotli = -1;  // -1 unlisted, 0 refused, 1 accepted
  int wildcard = -1;
  for_each_item(accept_encoding, [&](std::string_view item) {
    const std::size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const int verdict =
        quality_is_zero(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1))
            ? 0
            : 1;
    if (equals_ignoring_case(coding, "br")) brotli = verdict;
    if (coding == "*") wildcard = verdict;
  });
  return brotli == 1 || (brotli == -1 && wildcard == 1);
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  // Without a tag there is nothing to compare, so not even "*" matches.
  if (etag.empty()) return false;
  if (trim(if_none_match) == "*") return true;
  bool matched = false;
  for_each_item(if_none_match, [&](std::string_view item) {
    if (opaque_tag(item) == opaque_tag(etag)) matched = true;
  });
  return matched;
}

// The suffix goes inside the closing quote, "abc" becoming "abc-br", so the tags of the two
// codings differ. Text without a closing quote comes back unchanged.
std::string brotli_etag(std::string_view etag) {
  if (etag.size() < 2 || etag.back() != '"') return std::string(etag);
  std::string tag(etag.substr(0, etag.size() - 1));
  tag += "-br\"";
  return tag;
}

// `key` must be the resolved asset's key, not the requested path: an unknown /assets/ name that
// falls back to the landing page must not be cached for a year.
std::string_view cache_control_for(std::string_view key) {
  if (key.starts_with("/assets/")) return "public, max-age=31536000, immutable";
  return "no-cache";
}

}  // namespace qnl
