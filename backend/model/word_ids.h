// The reserved word ids every model shares.
#pragma once

#include <cstdint>

namespace qnl::model {

// An unknown word, the start of a reply (never predicted), its end; learned words follow.
inline constexpr uint32_t kUnknown = 0;
inline constexpr uint32_t kBegin = 1;
inline constexpr uint32_t kEnd = 2;
inline constexpr uint32_t kFirstWord = 3;

}  // namespace qnl::model
