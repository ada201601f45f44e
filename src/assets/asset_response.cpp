/*
 * Answers a page path with a view of the stored Brotli stream and decompresses it only when the
 * body is asked for. serve_asset fills the response from the entry that resolve_asset picks, and
 * body() later hands the response's bytes and size to decompress_asset. An empty key is what tells
 * body() that no asset answered.
 */
#include <brotli/decode.h>

#include <memory>

#include "assets/asset_resolver.h"
#include "assets/asset_server.h"

namespace qnl {
namespace {

constexpr std::string_view kNotFoundBody = "Not found\n";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

Result<std::string> decompress_asset(std::string_view brotli, std::uint64_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return Error::internal("asset decoder: out of memory");
  // Allocated at full length up front, so the decoder writes straight into the string and can
  // never produce more than `size` bytes.
  std::string out(size, '\0');
  std::size_t in_left = brotli.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  std::size_t out_left = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // One call with the exact output size: anything but a finished stream that filled the
  // buffer means the stored bytes do not match the table.
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
  // A stream that expands to 8 bytes where 10 are expected succeeds with out_left at 2; in_left
  // catches bytes after the stream's end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0 || in_left != 0) {
    return Error::internal("asset decompression: stored bytes do not decode to " +
                           std::to_string(size) + " bytes");
  }
  return out;
}

Result<std::string> AssetResponse::body() const {
  if (key.empty()) return std::string(kNotFoundBody);
  return decompress_asset(brotli, size);
}

AssetResponse serve_asset(const AssetTable& table, std::string_view /*method*/,
                          std::string_view path) {
  const AssetEntry* entry = resolve_asset(table, path);
  if (entry == nullptr) {
    // Status and key keep their defaults, 404 and empty.
    AssetResponse missing;
    missing.content_type = "text/plain";
    missing.size = kNotFoundBody.size();
    return missing;
  }
  return AssetResponse{.status = 200,
                       .key = entry->key,
                       .content_type = entry->content_type,
                       .brotli = compressed_bytes(table, *entry),
                       .size = entry->size,
                       .etag = entry->etag};
}

}  // namespace qnl
