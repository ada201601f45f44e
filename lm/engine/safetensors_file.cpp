/*
 * Reads safetensors data without copying it and serializes F32 tensors back into the same layout.
 * MappedSafetensors::open maps a file and passes the bytes to parse_safetensors, which validates
 * the header and builds an index whose spans point straight into the map. Those spans are
 * therefore usable only while the mapping is alive, and moving the owner hands the mapping over at
 * the same address. Once a tensor has been copied, release can give its pages back while the index
 * stays usable. The serializer works from memory alone and needs no mapping.
 */
#include "engine/safetensors_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace qnl::lm {
namespace {

// The header length is also copied straight into an integer, so a big-endian build would misread
// both it and the tensor values.
static_assert(std::endian::native == std::endian::little,
              "tensor bytes are used as they lie in the file");

struct DtypeInfo {
  TensorDtype dtype;
  std::string_view name;
  std::size_t size;
};

// Names, sizes and enum values are all looked up here. A dtype added to the enum needs a row too,
// otherwise the header parser refuses its name and the lookups fall back to "?" and 1.
constexpr std::array<DtypeInfo, 10> kDtypes{{{TensorDtype::F64, "F64", 8},
                                             {TensorDtype::F32, "F32", 4},
                                             {TensorDtype::F16, "F16", 2},
                                             {TensorDtype::BF16, "BF16", 2},
                                             {TensorDtype::I64, "I64", 8},
                                             {TensorDtype::I32, "I32", 4},
                                             {TensorDtype::I16, "I16", 2},
                                             {TensorDtype::I8, "I8", 1},
                                             {TensorDtype::U8, "U8", 1},
                                             {TensorDtype::BOOL, "BOOL", 1}}};

Error bad(const std::string& what) { return Error::read_error("safetensors: " + what); }

const DtypeInfo* find_dtype(std::string_view name) {
  for (const DtypeInfo& info : kDtypes) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// Dividing the maximum by a detects overflow before multiplying, and a == 0 is let through to
// avoid dividing by zero. On failure `out` is left untouched. Since a and b are passed by value,
// `out` may be the same variable as an argument, as in the element count below.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

// The name points at a key inside index.tensors. Map nodes stay in place as more are inserted, so
// the pointer holds until the tiling check is done.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
  const std::string* name;
};

}  // namespace

std::string_view tensor_dtype_name(TensorDtype dtype) {
  for (const DtypeInfo& info : kDtypes) {
    if (info.dtype == dtype) return info.name;
  }
  return "?";
}

std::size_t tensor_dtype_size(TensorDtype dtype) {
  for (const DtypeInfo& info : kDtypes) {
    if (info.dtype == dtype) return info.size;
  }
  return 1;
}

// Checks run from the outside in: header length, JSON, each entry, then how all the ranges fit
// together. Nothing is indexed by a value from the file before that value has been bounded.
Result<TensorIndex> parse_safetensors(std::span<const std::byte> file) {
  if (file.size() < 8) return bad("file too short for a header length");
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, file.data(), 8);
  if (header_len > kMaxSafetensorsHeader) {
    return bad("header of " + std::to_string(header_len) + " bytes is larger than allowed");
  }
  // The size is known to be at least 8, so the subtraction cannot wrap, whereas adding 8 to an
  // unchecked length could.
  if (header_len > file.size() - 8) return bad("header runs past the end of the file");
  const auto* header_begin = reinterpret_cast<const char*>(file.data() + 8);
  nlohmann::json header = nlohmann::json::parse(header_begin, header_begin + header_len, nullptr,
                                                /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return bad("header is not a JSON object");

  // Offsets in the header count from this point, not from the start of the file.
  const std::span<const std::byte> data = file.subspan(8 + header_len);
  TensorIndex index;
  std::vector<Range> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) return bad("__metadata__ is not an object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) return bad("metadata value of " + key + " is not a string");
        index.metadata[key] = value.get<std::string>();
      }
      continue;
    }
    if (!entry.is_object()) return bad("entry " + name + " is not an object");
    const auto dtype_it = entry.find("dtype");
    const auto shape_it = entry.find("shape");
    const auto offsets_it = entry.find("data_offsets");
    if (dtype_it == entry.end() || !dtype_it->is_string()) return bad(name + ": no dtype");
    if (shape_it == entry.end() || !shape_it->is_array()) return bad(name + ": no shape");
    if (offsets_it == entry.end() || !offsets_it->is_array() || offsets_it->size() != 2) {
      return bad(name + ": no data_offsets pair");
    }
    const std::string dtype_name = dtype_it->get<std::string>();
    const DtypeInfo* info = find_dtype(dtype_name);
    if (info == nullptr) return bad(name + ": unknown dtype " + dtype_name);

    TensorEntry tensor;
    tensor.dtype = info->dtype;
    // Starting at 1 makes an empty shape a scalar with one element; a zero dimension makes the
    // count, and so the expected byte range, zero.
    std::uint64_t elements = 1;
    for (const auto& dim : *shape_it) {
      // Negative numbers and floats are not stored as unsigned by the JSON library, so both are
      // refused here.
      if (!dim.is_number_unsigned()) return bad(name + ": shape holds a non-size value");
      const auto size = dim.get<std::uint64_t>();
      // The limit is that of int64 because the shape is stored signed.
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          !checked_mul(elements, size, elements)) {
        return bad(name + ": shape too large");
      }
      tensor.shape.push_back(static_cast<std::int64_t>(size));
    }
    const auto& begin_json = (*offsets_it)[0];
    const auto& end_json = (*offsets_it)[1];
    if (!begin_json.is_number_unsigned() || !end_json.is_number_unsigned()) {
      return bad(name + ": data_offsets are not sizes");
    }
    const auto begin = begin_json.get<std::uint64_t>();
    const auto end = end_json.get<std::uint64_t>();
    // Requiring begin <= end keeps end - begin below from wrapping.
    if (begin > end || end > data.size()) return bad(name + ": data_offsets outside the file");
    std::uint64_t expected = 0;
    // An F32 tensor of shape [2, 3] must span exactly 6 * 4 = 24 bytes.
    if (!checked_mul(elements, info->size, expected) || expected != end - begin) {
      return bad(name + ": shape and dtype need " + std::to_string(expected) +
                 " bytes, range has " + std::to_string(end - begin));
    }
    tensor.bytes = data.subspan(begin, end - begin);
    auto [it, inserted] = index.tensors.emplace(name, std::move(tensor));
    if (!inserted) return bad("tensor " + name + " named twice");
    ranges.push_back({begin, end, &it->first});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // Each range must start where the previous one ended. With 40 data bytes, 0-24 and 24-40 pass,
  // while 0-24 and 32-40 fail because 32 is not 24.
  std::uint64_t at = 0;
  for (const Range& range : ranges) {
    if (range.begin != at) return bad(*range.name + ": byte range overlaps or leaves a gap");
    at = range.end;
  }
  // Catches trailing bytes that belong to no tensor; a header without tensors must have no data at
  // all.
  if (at != data.size()) return bad("data does not end where the last tensor ends");
  return index;
}

Result<MappedSafetensors> MappedSafetensors::open(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& what) {
    return Error::read_error(path.string() + ": " + what);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  MappedSafetensors mapped;
  mapped.size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file keeps a null base and is rejected by the parser
  // as too short.
  if (mapped.size_ > 0) {
    void* base = ::mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    mapped.base_ = base;
  }
  ::close(fd);
  // The mapping outlives the closed descriptor. If parsing fails, the destructor of `mapped`
  // unmaps the file on return.
  Result<TensorIndex> index = parse_safetensors(
      std::span<const std::byte>(static_cast<const std::byte*>(mapped.base_), mapped.size_));
  if (!index) return fail(index.error().message);
  mapped.index_ = std::move(index).value();
  return mapped;
}

// The source is left with a null base, so only one object ever unmaps the region.
MappedSafetensors::MappedSafetensors(MappedSafetensors&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      index_(std::move(other.index_)) {}

MappedSafetensors& MappedSafetensors::operator=(MappedSafetensors&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, which invalidates any spans taken from this object's previous
    // index. The self-assignment test keeps the object from unmapping the file it is about to
    // keep.
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    index_ = std::move(other.index_);
  }
  return *this;
}

void MappedSafetensors::release(std::span<const std::byte> bytes) const {
  const auto* base = static_cast<const std::byte*>(base_);
  if (base_ == nullptr || bytes.data() < base || bytes.data() + bytes.size() > base + size_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Offsets from the map's start, which is page-aligned: whole pages inside the tensor only.
  const auto begin = static_cast<std::size_t>(bytes.data() - base);
  // The start rounds up and the end rounds down, because edge pages may also hold a neighbouring
  // tensor. With 4096-byte pages, a tensor at 5000 of 10000 bytes covers 5000-15000 and releases
  // only 8192-12288.
  const std::size_t first = (begin + page - 1) / page * page;
  const std::size_t last = (begin + bytes.size()) / page * page;
  // A tensor without a whole page of its own releases nothing; the test also keeps last - first
  // from wrapping.
  if (last > first) {
    ::madvise(static_cast<std::byte*>(base_) + first, last - first, MADV_DONTNEED);
  }
}

MappedSafetensors::~MappedSafetensors() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

// Two passes over the same sorted map: the first assigns byte ranges, the second appends values in
// that order. Each shape must describe as many elements as there are values, since the range is
// computed from the values alone.
std::string serialize_safetensors_f32(const std::map<std::string, F32Tensor>& tensors,
                                      const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::uint64_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    const std::uint64_t bytes = tensor.values.size() * sizeof(float);
    header[name] = {
        {"dtype", "F32"}, {"shape", tensor.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  // Spaces are valid JSON whitespace, so padding does not change the header. A 61-byte text gets 3
  // spaces, and a 64-byte text gets none because of the outer modulo.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  // Taken after padding, so that a reader finds the data right behind the spaces.
  const std::uint64_t len = text.size();
  std::memcpy(out.data(), &len, 8);
  out += text;
  // By now `offset` is the total size of all values, so the loop appends without reallocating.
  out.reserve(out.size() + offset);
  for (const auto& entry : tensors) {
    const F32Tensor& tensor = entry.second;
    out.append(reinterpret_cast<const char*>(tensor.values.data()),
               tensor.values.size() * sizeof(float));
  }
  return out;
}

}  // namespace qnl::lm
