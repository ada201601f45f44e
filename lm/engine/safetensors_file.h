// Reading and writing the safetensors layout for model weights and adapters: an 8-byte
// little-endian header length, a JSON header (dtype, shape, byte range per tensor), the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::lm {

// The element types a safetensors header may name; others are refused.
enum class TensorDtype { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

// "F32", "BF16", …
std::string_view tensor_dtype_name(TensorDtype dtype);
// Bytes per element.
std::size_t tensor_dtype_size(TensorDtype dtype);

// One tensor of a file; `bytes` points into the buffer the header was parsed from.
struct TensorEntry {
  TensorDtype dtype = TensorDtype::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;
};

// Tensors by name and the header's string metadata.
struct TensorIndex {
  std::map<std::string, TensorEntry> tensors;
  std::map<std::string, std::string> metadata;
};

// Largest header accepted; bigger ones are refused before parsing.
inline constexpr std::uint64_t kMaxSafetensorsHeader = 100ULL << 20;

// Parses the header of a whole file held in `file`: known dtypes only, shapes of
// non-negative sizes whose byte count matches the range, ranges inside the file that tile
// the data without gaps or overlaps. read_error "safetensors: …" otherwise.
Result<TensorIndex> parse_safetensors(std::span<const std::byte> file);

// A file mapped read-only together with its parsed index; the index points into the map.
class MappedSafetensors {
 public:
  // Maps and parses `path`; read_error naming the file and what is wrong with it.
  static Result<MappedSafetensors> open(const std::filesystem::path& path);

  MappedSafetensors(MappedSafetensors&&) noexcept;
  MappedSafetensors& operator=(MappedSafetensors&&) noexcept;
  ~MappedSafetensors();

  const TensorIndex& index() const { return index_; }
  // Drops the whole pages of `bytes` (a tensor of this file) from memory once copied out;
  // they are read again from the file if touched. Keeps peak memory at one copy of the weights.
  void release(std::span<const std::byte> bytes) const;

 private:
  MappedSafetensors() = default;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  TensorIndex index_;
};

// An F32 tensor to write: shape and values in row-major order.
struct F32Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// The bytes of a file holding `tensors` (sorted by name, header padded to 8 bytes).
std::string serialize_safetensors_f32(const std::map<std::string, F32Tensor>& tensors,
                                      const std::map<std::string, std::string>& metadata);

}  // namespace qnl::lm
