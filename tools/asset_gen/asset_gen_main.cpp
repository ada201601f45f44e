// Build step: turns the page build's output folder into a compiled-in asset table.
//
//   qnl-asset-gen --site DIR --out DIR --function NAME --symbol NAME
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "perfect_hash_builder.h"
#include "site_assets.h"
#include "table_writer.h"

namespace {

// Fixed so that the same pages always give the same table, byte for byte.
constexpr std::uint64_t kSeed = 0x51e2f0c3a7d94b68ULL;

int fail(const std::string& message) {
  std::fprintf(stderr, "qnl-asset-gen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qnl::asset_gen;
  std::string site;
  std::string out;
  TableNames names;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--site") {
      site = argv[i + 1];
    } else if (flag == "--out") {
      out = argv[i + 1];
    } else if (flag == "--function") {
      names.function = argv[i + 1];
    } else if (flag == "--symbol") {
      names.symbol = argv[i + 1];
    } else {
      return fail("unknown option " + std::string(flag));
    }
  }
  if (argc % 2 == 0 || site.empty() || out.empty() || names.function.empty() ||
      names.symbol.empty()) {
    return fail("usage: qnl-asset-gen --site DIR --out DIR --function NAME --symbol NAME");
  }

  std::string error;
  std::vector<std::string> keys;
  if (!list_site_files(site, keys, error)) return fail(error);
  if (!std::binary_search(keys.begin(), keys.end(), std::string("/index.html"))) {
    return fail(site + " has no index.html: every unknown path is answered with it");
  }
  std::vector<PreparedAsset> assets;
  if (!prepare_assets(site, keys, std::max(1u, std::thread::hardware_concurrency()), assets,
                      error)) {
    return fail(error);
  }
  const auto hash = build_perfect_hash(keys, kSeed);
  if (!hash) return fail("no perfect hash found for " + std::to_string(keys.size()) + " keys");
  if (!write_table(out, names, assets, *hash, error)) return fail(error);
  return 0;
}
