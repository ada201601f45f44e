// Any bytes as a safetensors file: the parser must refuse or accept without reading outside
// the buffer, and every accepted tensor must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/safetensors_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  auto index = qnl::lm::parse_safetensors(file);
  if (!index) return 0;
  for (const auto& [name, tensor] : index->tensors) {
    if (tensor.bytes.data() < file.data() ||
        tensor.bytes.data() + tensor.bytes.size() > file.data() + file.size()) {
      std::abort();
    }
  }
  return 0;
}
