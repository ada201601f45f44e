// The byte-level alphabet: each of the 256 bytes is written as one printable character, so a
// vocabulary of text tokens can hold any bytes.
#pragma once

#include <string>
#include <string_view>

namespace qnl::lm {

// The raw bytes a vocabulary token stands for; characters outside the alphabet are kept as
// their UTF-8.
std::string byte_level_decode(std::string_view token);

// `bytes` written in the alphabet, as the vocabulary spells tokens.
std::string byte_level_encode(std::string_view bytes);

}  // namespace qnl::lm
