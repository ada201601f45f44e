// A request path and two header values, split at the first two NUL bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assets/asset_resolver.h"
#include "assets/asset_server.h"
#include "fuzz_site_assets.h"
#include "shell/serve/http_negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    const std::size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const qnl::AssetTable& table = qnl::fuzz_site_assets();
  const qnl::AssetResponse response = qnl::serve_asset(table, "GET", parts[0]);
  // The fixture has a landing page, so every path gets an asset.
  if (response.status != 200 || qnl::find_asset(table, response.key) == nullptr) std::abort();
  qnl::accepts_brotli(parts[1]);
  qnl::etag_matches(parts[2], response.etag);
  qnl::etag_matches(parts[2], qnl::brotli_etag(response.etag));
  return 0;
}
