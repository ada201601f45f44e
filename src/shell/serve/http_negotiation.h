// Header rules of the page server: content coding, validators and caching.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// True when an Accept-Encoding value admits "br" (listed, or covered by "*", with a
// non-zero quality).
bool accepts_brotli(std::string_view accept_encoding);

// True when an If-None-Match value names `etag` (weak comparison) or is "*".
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The strong ETag of an asset's Brotli-coded form, given the quoted ETag of its plain bytes.
std::string brotli_etag(std::string_view etag);

// Cache-Control for the asset at `key`: content-hashed build files never change under their
// name, so they are cached for a year; everything else is revalidated with its ETag.
std::string_view cache_control_for(std::string_view key);

}  // namespace qnl
