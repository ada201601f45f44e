// The safetensors layout: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the tensors' raw little-endian bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::model {

static_assert(std::endian::native == std::endian::little,
              "tensor bytes are written as they lie in memory");

// The element types the model uses.
enum class Dtype { U8, U32, I64, F64 };

// "U8", "U32", "I64", "F64".
std::string_view dtype_name(Dtype dtype);
// Bytes per element.
size_t dtype_size(Dtype dtype);

// A tensor of a parsed file; `bytes` points into the parsed buffer.
struct TensorView {
  Dtype dtype = Dtype::U8;
  std::vector<uint64_t> shape;
  std::string_view bytes;
};

// A parsed file: tensors by name and the header's string metadata.
struct SafetensorsFile {
  std::map<std::string, TensorView> tensors;
  std::map<std::string, std::string> metadata;
};

// Collects tensors and metadata, then lays them out.
class SafetensorsWriter {
 public:
  // Adds a tensor; `bytes` must hold exactly the elements of `shape`.
  void add(std::string name, Dtype dtype, std::vector<uint64_t> shape, std::string bytes);
  // Adds a one-dimensional tensor of `values`.
  template <typename T>
  void add_vector(std::string name, Dtype dtype, std::span<const T> values) {
    std::string bytes(values.size_bytes(), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
    add(std::move(name), dtype, {values.size()}, std::move(bytes));
  }
  void set_metadata(std::string key, std::string value) {
    metadata_[std::move(key)] = std::move(value);
  }
  // The file: tensors in name order, the header padded with spaces to a multiple of 8 bytes.
  std::string finish() const;

 private:
  struct Entry {
    Dtype dtype;
    std::vector<uint64_t> shape;
    std::string bytes;
  };
  std::map<std::string, Entry> tensors_;
  std::map<std::string, std::string> metadata_;
};

// Parses a file, checking that every tensor's byte range matches its dtype and shape and
// that the ranges tile the data exactly. read_error "model file: …" otherwise.
Result<SafetensorsFile> parse_safetensors(std::string_view file);

// The elements of a one-dimensional tensor whose dtype matches T, or a read_error.
template <typename T>
Result<std::vector<T>> tensor_values(const SafetensorsFile& file, const std::string& name,
                                     Dtype dtype) {
  const auto found = file.tensors.find(name);
  if (found == file.tensors.end()) return Error::read_error("model file: missing tensor " + name);
  const TensorView& t = found->second;
  if (t.dtype != dtype || sizeof(T) != dtype_size(dtype)) {
    return Error::read_error("model file: tensor " + name + " is not " +
                             std::string(dtype_name(dtype)));
  }
  std::vector<T> values(t.bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), t.bytes.data(), values.size() * sizeof(T));
  return values;
}

}  // namespace qnl::model
