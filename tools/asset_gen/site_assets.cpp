/*
 * Turns a folder of page files into records ready to embed. list_site_files yields sorted keys,
 * and prepare_assets shares them among threads that call prepare_asset to read, classify, compress
 * and hash one file at a time. Results follow the order of the keys, so the thread count does not
 * affect them. script_hash_source and etag_for stand apart from this path and turn a raw digest
 * into text.
 */
#include "site_assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "assets/asset_table.h"
#include "assets/content_type.h"

namespace qnl::asset_gen {
namespace fs = std::filesystem;
namespace {

// Files past this size use a faster setting: the largest one (the disk image) is already
// compressed, so the slowest quality would only cost build time.
constexpr std::uint64_t kLargeFile = 8u << 20;

bool read_file(const fs::path& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  const std::streamoff size = in.tellg();
  in.seekg(0);
  bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  // A file that shrank since its size was taken cuts the read short, and one that grew still has a
  // byte for peek; an empty file passes.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF) {
    error = path.string() + ": read failed or the file changed while read";
    return false;
  }
  return true;
}

// The mode only tunes the encoder and does not affect decoding. JSON is matched by prefix so that
// a type followed by parameters still counts as text.
BrotliEncoderMode mode_for(std::string_view content_type) {
  if (content_type.starts_with("text/") || content_type == "image/svg+xml" ||
      content_type.starts_with("application/json") || content_type == "application/manifest+json") {
    return BROTLI_MODE_TEXT;
  }
  if (content_type.starts_with("font/")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

bool compress(const std::string& bytes, BrotliEncoderMode mode, std::string& out) {
  const int quality = bytes.size() > kLargeFile ? 9 : BROTLI_MAX_QUALITY;
  // The smallest window that holds the whole file: the decoder's ring buffer, allocated on
  // every request, is sized by it.
  int window = BROTLI_MIN_WINDOW_BITS;
  // A window of w bits reaches 2^w - 16 bytes. For 100,000 bytes the loop passes 16 (65,520) and
  // stops at 17 (131,056).
  while (window < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << window) - 16 < bytes.size())
    ++window;
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + (bytes.size() >> 2) + 1024;
  out.assign(size, '\0');
  if (!BrotliEncoderCompress(quality, window, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  // The encoder has replaced the capacity in `size` with the length it wrote.
  out.resize(size);
  return true;
}

// The buffer has exactly the original length, so a stream that decodes to more fails in the
// decoder and a shorter one fails the size check.
bool decodes_to(const std::string& brotli, const std::string& bytes) {
  std::string round(bytes.size(), '\0');
  std::size_t size = round.size();
  const bool ok =
      BrotliDecoderDecompress(brotli.size(), reinterpret_cast<const std::uint8_t*>(brotli.data()),
                              &size, reinterpret_cast<std::uint8_t*>(round.data())) ==
      BROTLI_DECODER_RESULT_SUCCESS;
  return ok && size == bytes.size() && round == bytes;
}

}  // namespace

bool list_site_files(const fs::path& root, std::vector<std::string>& keys, std::string& error) {
  keys.clear();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    std::string key(1, '/');
    key += it->path().lexically_relative(root).generic_string();
    if (key.size() > kMaxAssetKeyLength) {
      error = key.substr(0, 80) + "...: path longer than " + std::to_string(kMaxAssetKeyLength) +
              " bytes";
      return false;
    }
    keys.push_back(std::move(key));
  }
  if (ec) {
    error = root.string() + ": " + ec.message();
    return false;
  }
  // Directory order is unspecified; sorting makes the table repeatable, and main's binary search
  // for "/index.html" needs it.
  std::sort(keys.begin(), keys.end());
  return true;
}

bool prepare_asset(const fs::path& root, const std::string& key, PreparedAsset& asset,
                   std::string& error) {
  std::string bytes;
  // The leading slash has to go: joining an absolute path would discard `root`.
  if (!read_file(root / fs::path(key.substr(1)), bytes, error)) return false;
  asset.key = key;
  asset.size = bytes.size();
  asset.content_type = content_type_for(key, std::string_view(bytes).substr(0, 512));
  if (!compress(bytes, mode_for(asset.content_type), asset.brotli) ||
      !decodes_to(asset.brotli, bytes)) {
    error = key + ": Brotli compression failed";
    return false;
  }
  asset.sha256.assign(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(asset.sha256.data()));
  return true;
}

bool prepare_assets(const fs::path& root, const std::vector<std::string>& keys, unsigned threads,
                    std::vector<PreparedAsset>& assets, std::string& error) {
  // Sized before the threads start, so each writes only its own elements and nothing reallocates;
  // the mutex is needed for `error` alone.
  assets.assign(keys.size(), PreparedAsset{});
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  auto work = [&] {
    // Each next++ claims one index for one thread, and a failure elsewhere stops further claims
    // from being worked on.
    for (std::size_t i = next++; i < keys.size() && !failed; i = next++) {
      std::string message;
      if (!prepare_asset(root, keys[i], assets[i], message)) {
        const std::lock_guard lock(error_mutex);
        if (!failed.exchange(true)) error = message;
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too: 4 starts three more, 0 or 1 starts none.
  for (unsigned t = 1; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();
  return !failed;
}

std::string script_hash_source(const std::string& sha256) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends:
  // 32 bytes need 4 * 11 + 1 = 45, and the returned 44 trims the NUL.
  std::string base64(4 * ((sha256.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                     reinterpret_cast<const unsigned char*>(sha256.data()),
                                     static_cast<int>(sha256.size()));
  base64.resize(static_cast<std::size_t>(length));
  return "'sha256-" + base64 + "'";
}

std::string etag_for(const std::string& sha256) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // 128 bits of the digest are plenty to tell versions of one file apart.
  for (std::size_t i = 0; i < 16 && i < sha256.size(); ++i) {
    // Unsigned, because a negative char would index before kHex. Byte 0xa7 gives 'a', then '7'.
    const auto byte = static_cast<unsigned char>(sha256[i]);
    tag += kHex[byte >> 4];
    tag += kHex[byte & 15];
  }
  return tag + "\"";
}

}  // namespace qnl::asset_gen
