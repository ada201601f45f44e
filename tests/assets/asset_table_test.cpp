// The generated tables against the files they were built from.
#include "assets/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "assets/asset_server.h"
#include "odd_site_assets.h"
#include "perfect_hash_builder.h"
#include "test_site_assets.h"

namespace qnl {
namespace {
namespace fs = std::filesystem;

// Pairs a generated table with the folder it was built from. The two must belong together, since
// the tests treat the folder as the truth about the table.
struct SiteTable {
  const char* name;
  const AssetTable& (*table)();
  const char* dir;
};

const SiteTable kTables[] = {
    {"fixture", test_site_assets, QNL_TEST_SITE_DIR},
    {"odd names", odd_site_assets, QNL_ODD_SITE_DIR},
    {"embedded", embedded_assets, QNL_EMBEDDED_SITE_DIR},
};

// Binary mode keeps line endings as they are, which matters because sizes and digests are
// compared. A file that cannot be opened gives an empty string and no error, so it shows up as a
// mismatch in the caller.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "/" + text, spelled so that g++ 12 sees no overlapping copy.
std::string with_slash(std::string_view text) {
  std::string out(1, '/');
  out.append(text);
  return out;
}

// Puts the text in double quotes, the form an HTTP entity tag has, so the result can be compared
// with a stored etag directly.
std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out += '"';
  return out;
}

// Every file of a site folder by key, read independently of the generator.
std::map<std::string, std::string> site_files(const fs::path& dir) {
  // The map keeps the keys sorted. The script hash test relies on that order when it compares by
  // position.
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    // The path relative to the folder, written with forward slashes on every platform, gets a
    // leading slash and so has the form of a table key: "welcome/index.html" becomes
    // "/welcome/index.html".
    files[with_slash(item.path().lexically_relative(dir).generic_string())] =
        read_bytes(item.path());
  }
  return files;
}

// Returns the 32 raw digest bytes, not text. Callers turn them into hex for etags or into base64
// for script hashes.
std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// Standard base64 with padding. Three bytes form a 24-bit group that is read as four 6-bit
// indexes. A 32-byte digest makes ten full groups and one of two bytes, so 44 characters ending in
// a single "=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char comes first because a plain char may be signed: a byte of 0x80 or
    // more would otherwise extend its sign over the higher bits of the group.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    // A missing input byte is shown as "=": one leftover byte gives two characters and "==", two
    // give three characters and "=".
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Writes the first bytes of the digest as lower-case hex, two digits for each. The count must not
// exceed the digest's length, which is not checked.
std::string hex_prefix(std::string_view digest, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[static_cast<unsigned char>(digest[i]) >> 4];
    out += kHex[static_cast<unsigned char>(digest[i]) & 15];
  }
  return out;
}

TEST(AssetTable, EveryFileIsOneEntryThatDecodesToItsBytes) {
  for (const auto& site : kTables) {
    SCOPED_TRACE(site.name);
    const AssetTable& table = site.table();
    const auto files = site_files(site.dir);
    // Equal counts together with the lookup of each file below prove a one-to-one match: no file
    // is missing, and no entry is left without a file.
    EXPECT_EQ(table.entries.size(), files.size());
    for (const auto& [key, bytes] : files) {
      const AssetEntry* entry = find_asset(table, key);
      ASSERT_NE(entry, nullptr) << key;
      EXPECT_EQ(entry->key, key);
      EXPECT_EQ(entry->size, bytes.size()) << key;
      // The tag is the first 16 bytes of the SHA-256 digest, 32 hex digits in quotes, taken over
      // the original file and not over its compressed form.
      EXPECT_EQ(entry->etag, in_quotes(hex_prefix(sha256(bytes), 16))) << key;
      auto decoded = decompress_asset(compressed_bytes(table, *entry), entry->size);
      ASSERT_TRUE(decoded.ok()) << key;
      EXPECT_TRUE(*decoded == bytes) << key;
    }
  }
}

// A perfect hash gives a slot for unknown keys too, so the lookup has to compare the whole key
// with the entry found there. These variants differ from a real key in length, in one character,
// in case or by a trailing zero byte.
TEST(AssetTable, NearMissesOfEveryKeyAreRejected) {
  for (const auto& site : kTables) {
    SCOPED_TRACE(site.name);
    const AssetTable& table = site.table();
    std::set<std::string, std::less<>> keys;
    for (const auto& entry : table.entries) keys.insert(std::string(entry.key));
    for (const std::string& key : keys) {
      std::string flipped = key;
      // Flipping the lowest bit changes the last character and keeps the length: "/index.html"
      // becomes "/index.htmm".
      flipped.back() = static_cast<char>(flipped.back() ^ 1);
      std::string upper = key;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      const std::string misses[] = {
          key + "x",
          key.substr(0, key.size() - 1),
          flipped,
          upper,
          key + "/",
          with_slash(key),
          key + std::string(1, '\0'),
          key.substr(1),
          std::string(key.size(), 'a'),
      };
      for (const std::string& miss : misses) {
        // A variant can be a real key, for instance the upper-case form of a key without
        // lower-case letters, and finding that is correct.
        if (keys.contains(miss)) continue;
        EXPECT_EQ(find_asset(table, miss), nullptr) << "key " << key << " miss " << miss;
      }
    }
    EXPECT_EQ(find_asset(table, ""), nullptr);
    EXPECT_EQ(find_asset(table, std::string(kMaxAssetKeyLength + 10, '/')), nullptr);
  }
}

TEST(AssetTable, ScriptHashListHasOneMatchingEntryPerScript) {
  for (const auto& site : kTables) {
    SCOPED_TRACE(site.name);
    const AssetTable& table = site.table();
    std::vector<std::string> scripts;
    for (const auto& [key, bytes] : site_files(site.dir)) {
      if (key.ends_with(".js")) scripts.push_back(key);
    }
    // A fatal check, because the loop indexes the hash list by the position of the script. Both
    // lists must be in key order.
    ASSERT_EQ(table.script_hashes.size(), scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      EXPECT_EQ(table.script_hashes[i].key, scripts[i]);
      // The leading slash is removed before joining. With it, the key would count as an absolute
      // path and replace the site folder.
      const std::string bytes = read_bytes(fs::path(site.dir) / scripts[i].substr(1));
      // The form of a Content-Security-Policy hash source, single quotes included. It covers the
      // uncompressed script, which is what a browser hashes.
      EXPECT_EQ(table.script_hashes[i].source, "'sha256-" + base64(sha256(bytes)) + "'")
          << scripts[i];
    }
    EXPECT_TRUE(table.page_script_hashes.empty());
  }
}

TEST(AssetTable, IdenticalScriptsGiveIdenticalHashEntries) {
  const AssetTable& table = test_site_assets();
  std::map<std::string_view, std::string_view> by_key;
  // Indexed by key so that scripts can be compared by name. The at() calls below throw if a named
  // script is missing from the fixture.
  for (const auto& hash : table.script_hashes) by_key[hash.key] = hash.source;
  EXPECT_EQ(by_key.at("/assets/same-a1B2c3D4.js"), by_key.at("/assets/same-e5F6g7H8.js"));
  EXPECT_NE(by_key.at("/assets/app-3fA9c2Qx.js"), by_key.at("/assets/chunk-9bZk1Lp0.js"));
}

TEST(AssetTable, TableHoldsOnlyCompressedBytes) {
  // The fixture's pages share most of their text, so each stream must be smaller than its file.
  const AssetTable& table = test_site_assets();
  const AssetEntry* page = find_asset(table, "/welcome/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_LT(page->compressed_size, page->size);
  EXPECT_EQ(compressed_bytes(table, *page).find("Welcome"), std::string_view::npos);
}

// Returns exactly count distinct keys in sorted order. The set drops repeats, so the loop runs
// until enough different keys exist. A key is a slash and 1 to 40 printable ASCII characters other
// than the space.
std::vector<std::string> random_keys(std::size_t count, std::mt19937_64& random) {
  std::set<std::string> keys;
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> letter('!', '~');
  while (keys.size() < count) {
    std::string key = "/";
    for (int i = length(random); i > 0; --i) key += static_cast<char>(letter(random));
    keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

TEST(PerfectHashBuilder, PlacesEveryKeyInItsOwnSlotAndFindsItAgain) {
  // The fixed seed repeats the same keys from run to run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  for (std::size_t count : {0u, 1u, 2u, 5u, 6u, 70u, 1000u}) {
    SCOPED_TRACE(count);
    const auto keys = random_keys(count, random);
    const auto hash = asset_gen::build_perfect_hash(keys, 42);
    ASSERT_TRUE(hash.has_value());
    // One bucket for every five keys, rounded up: 6 keys need 2 and 70 need 14. No keys still need
    // 1, because the bucket is found by a modulo with this size.
    EXPECT_EQ(hash->displacements.size(), std::max<std::size_t>(1, (count + 4) / 5));
    std::vector<bool> used(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t slot = hash->slot_of[i];
      // Fatal, since the slot indexes the vector next. With count keys, slots below count and none
      // used twice, the table has no gaps.
      ASSERT_LT(slot, count);
      EXPECT_FALSE(used[slot]) << keys[i];
      used[slot] = true;
      // The run-time probe must land where the builder put the key.
      const KeyHash h = hash_key(keys[i], hash->seed);
      EXPECT_EQ(displaced_slot(h, hash->displacements[h.bucket % hash->displacements.size()],
                               static_cast<std::uint32_t>(count)),
                slot);
    }
    const auto again = asset_gen::build_perfect_hash(keys, 42);
    ASSERT_TRUE(again.has_value());
    // The same keys and arguments must give the same layout, so generating a table again does not
    // change it.
    EXPECT_EQ(again->slot_of, hash->slot_of);
  }
}

TEST(PerfectHashBuilder, DuplicateKeysCannotBePlaced) {
  // Two equal keys hash alike under any seed and always want the same slot, so another attempt
  // cannot separate them and the builder has to give up with an empty result.
  EXPECT_FALSE(asset_gen::build_perfect_hash({"/a", "/b", "/a"}, 1, 3).has_value());
}

}  // namespace
}  // namespace qnl
