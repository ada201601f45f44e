/*
 * Converts between named tensors and one contiguous file image, in both directions. The writer
 * keeps its tensors sorted by name, and finish() turns that order into byte offsets, a JSON header
 * and the data behind it. Parsing goes the other way and trusts no number in the header: each
 * entry is checked by itself first, then all byte ranges are checked together. The resulting
 * tensors are views into the caller's buffer, which must therefore outlive them.
 */
#include "model/safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>

namespace qnl::model {
namespace {

// Larger headers are refused before parsing, as other readers of the layout do.
constexpr uint64_t kMaxHeaderBytes = 100ULL << 20;

Error file_error(const std::string& what) { return Error::read_error("model file: " + what); }

// Inverts dtype_name by trying each listed type, so a new Dtype has to join this list as well as
// both switches below. On failure `dtype` is left unchanged.
bool parse_dtype(std::string_view name, Dtype& dtype) {
  for (Dtype d : {Dtype::U8, Dtype::U32, Dtype::I64, Dtype::F64}) {
    if (dtype_name(d) == name) {
      dtype = d;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::U8: return "U8";
    case Dtype::U32: return "U32";
    case Dtype::I64: return "I64";
    case Dtype::F64: return "F64";
  }
  return "U8";
}

size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::U8: return 1;
    case Dtype::U32: return 4;
    case Dtype::I64: return 8;
    case Dtype::F64: return 8;
  }
  return 1;
}

void SafetensorsWriter::add(std::string name, Dtype dtype, std::vector<uint64_t> shape,
                            std::string bytes) {
  // Read only by the assert, which NDEBUG removes. An empty shape leaves it at 1, a single
  // element.
  [[maybe_unused]] uint64_t elements = 1;
  for (uint64_t d : shape) elements *= d;
  assert(elements * dtype_size(dtype) == bytes.size());
  // Adding a name again replaces the earlier tensor.
  tensors_[std::move(name)] = Entry{dtype, std::move(shape), std::move(bytes)};
}

std::string SafetensorsWriter::finish() const {
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  // Offsets count from the start of the data, not of the file, and hold only because the loop that
  // appends the bytes walks the same map in the same order.
  for (const auto& [name, entry] : tensors_) {
    header[name] = {{"dtype", dtype_name(entry.dtype)},
                    {"shape", entry.shape},
                    {"data_offsets", {offset, offset + entry.bytes.size()}}};
    offset += entry.bytes.size();
  }
  if (!metadata_.empty()) header["__metadata__"] = metadata_;
  std::string text = header.dump();
  // The outer remainder adds nothing to an aligned header: 61 bytes get 3 spaces, 64 get none. The
  // length is taken afterwards, so it includes the padding.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string file;
  file.reserve(8 + text.size() + offset);
  const uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) file += static_cast<char>((length >> (8 * i)) & 0xFF);
  file += text;
  for (const auto& entry : tensors_) file += entry.second.bytes;
  return file;
}

Result<SafetensorsFile> parse_safetensors(std::string_view file) {
  if (file.size() < 8) return file_error("shorter than its header length");
  uint64_t length = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
  // bits.
  for (int i = 0; i < 8; ++i) length |= uint64_t{static_cast<unsigned char>(file[i])} << (8 * i);
  // Subtracting from the file size, known to be at least 8, cannot wrap, whereas adding 8 to a
  // huge length could.
  if (length > kMaxHeaderBytes || length > file.size() - 8)
    return file_error("header length out of range");
  const std::string_view text = file.substr(8, length);
  const std::string_view data = file.substr(8 + length);
  // With exceptions off, malformed JSON yields a discarded value, which the object check below
  // refuses.
  const nlohmann::json header = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!header.is_object()) return file_error("header is not a JSON object");

  SafetensorsFile parsed;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [name, value] : header.items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) return file_error("metadata is not an object");
      for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return file_error("metadata value of " + key + " is not a string");
        parsed.metadata[key] = item.get<std::string>();
      }
      continue;
    }
    if (!value.is_object()) return file_error("entry " + name + " is not an object");
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    TensorView view;
    if (dtype == value.end() || !dtype->is_string() ||
        !parse_dtype(dtype->get<std::string>(), view.dtype)) {
      return file_error("tensor " + name + " has no supported dtype");
    }
    if (shape == value.end() || !shape->is_array())
      return file_error("tensor " + name + " has no shape");
    uint64_t elements = 1;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) return file_error("tensor " + name + " has a bad shape");
      const uint64_t size = d.get<uint64_t>();
      // Dividing first detects overflow before the product wraps; a zero dimension skips the
      // division and makes the tensor empty.
      if (size != 0 && elements > UINT64_MAX / size)
        return file_error("tensor " + name + " is too large");
      elements *= size;
      view.shape.push_back(size);
    }
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
      return file_error("tensor " + name + " has no data offsets");
    }
    const uint64_t begin = (*offsets)[0].get<uint64_t>();
    const uint64_t end = (*offsets)[1].get<uint64_t>();
    if (begin > end || end > data.size())
      return file_error("tensor " + name + " lies outside the data");
    // An F64 tensor of shape [3, 2] needs 6 * 8 = 48 bytes, so offsets [16, 64] pass.
    if (elements > UINT64_MAX / dtype_size(view.dtype) ||
        elements * dtype_size(view.dtype) != end - begin) {
      return file_error("tensor " + name + " size does not match its shape");
    }
    view.bytes = data.substr(begin, end - begin);
    ranges.emplace_back(begin, end);
    parsed.tensors.emplace(name, std::move(view));
  }
  // Once sorted, each range must start where the previous one ended: after (0, 16), a start of 24
  // is a gap and 8 an overlap. An empty range (16, 16) sorts before (16, 48) and passes.
  std::sort(ranges.begin(), ranges.end());
  uint64_t expected = 0;
  for (const auto& [begin, end] : ranges) {
    if (begin != expected) return file_error("tensor data overlaps or leaves gaps");
    expected = end;
  }
  if (expected != data.size()) return file_error("data beyond the last tensor");
  return parsed;
}

}  // namespace qnl::model
