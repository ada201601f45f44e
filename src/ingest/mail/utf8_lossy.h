// Reading bytes of unknown quality as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// `bytes` as valid UTF-8: each ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace qnl
