/*
 * Computes hex digests of a file or of bytes in memory through OpenSSL's EVP interface. Both entry
 * points feed a Digest: its constructor starts the hash, update adds input in order, and hex
 * finishes it, so hex is called once per object. A failure at an earlier step is held in ok_ and
 * surfaces from hex as an empty string.
 */
#include "hub/file_digest.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace qnl::lm {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One digest over pieces of input, with git's "blob <size>\0" header first when asked.
class Digest {
 public:
  Digest(DigestKind kind, std::uint64_t size) : context_(EVP_MD_CTX_new()) {
    const EVP_MD* md = kind == DigestKind::sha256 ? EVP_sha256() : EVP_sha1();
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1;
    if (kind == DigestKind::git_blob_sha1) {
      const std::string header = "blob " + std::to_string(size);
      // For 12 bytes of input the header is "blob 12" and a NUL, 8 bytes in all.
      update(std::string_view(header.c_str(), header.size() + 1));  // with its NUL
    }
  }
  void update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
  }
  // The hex digest, or empty when OpenSSL failed.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += kHex[out[i] >> 4];
      text += kHex[out[i] & 15];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> context_;
  bool ok_ = false;
};

}  // namespace

Result<std::string> file_digest(const std::filesystem::path& file, DigestKind kind) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  std::ifstream in(file, std::ios::binary);
  if (error || !in) return Error::read_error(file.string() + ": cannot read");
  Digest digest(kind, size);
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t read = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets failbit, so gcount and not the buffer size tells how
    // much to hash.
    const auto count = static_cast<std::size_t>(in.gcount());
    digest.update(std::string_view(buffer.data(), count));
    read += count;
  }
  // The size went into the git header before the first read, so a file that grew or shrank
  // meanwhile has to fail here.
  if (in.bad() || read != size) return Error::read_error(file.string() + ": read failed");
  std::string hex = digest.hex();
  if (hex.empty()) return Error::internal("OpenSSL digest failed");
  return hex;
}

std::string bytes_digest(std::string_view bytes, DigestKind kind) {
  Digest digest(kind, bytes.size());
  digest.update(bytes);
  return digest.hex();
}

}  // namespace qnl::lm
