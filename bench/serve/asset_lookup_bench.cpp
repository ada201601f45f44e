// Resolution and decompression of the embedded pages, without the network: what each
// request costs the server before any byte is written.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "assets/asset_resolver.h"
#include "assets/asset_server.h"

namespace {

// The timer calls its work in a loop and divides the elapsed time by the number of calls, loop
// overhead included. main uses it for several path lookups and then for unpacking one served page.
// Both add the sizes they get to one sum, which also decides the exit code, so the compiler cannot
// drop the work as unused.
template <typename Work>
double nanoseconds_per_call(int calls, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) work(i);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main() {
  const qnl::AssetTable& table = qnl::embedded_assets();
  const std::string_view paths[] = {"/welcome", "/welcome/index.html", "/api/auth/me", "/404", "/"};
  std::size_t sink = 0;
  for (std::string_view path : paths) {
    const double ns = nanoseconds_per_call(
        1'000'000, [&](int) { sink += qnl::resolve_asset(table, path)->size; });
    std::printf("resolve %-22s %8.1f ns\n", std::string(path).c_str(), ns);
  }
  const qnl::AssetResponse page = qnl::serve_asset("GET", "/welcome");
  const double ns = nanoseconds_per_call(20'000, [&](int) { sink += page.body()->size(); });
  // Bytes per nanosecond times 1000 is MB/s: 50000 bytes in 100000 ns are 0.5, or 500 MB/s.
  std::printf("decompress %s (%llu -> %zu bytes) %8.1f us, %.0f MB/s\n",
              std::string(page.key).c_str(), static_cast<unsigned long long>(page.size),
              page.brotli.size(), ns / 1000.0, static_cast<double>(page.size) / ns * 1000.0);
  return sink == 0;
}
