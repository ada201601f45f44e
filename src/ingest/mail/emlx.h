// The .emlx container: a length line, the message, then a trailer that is never read.
#pragma once

#include <string_view>

#include "common/result.h"

namespace qnl {

// The message bytes of an .emlx file: the bytes after the first LF, as many as the length
// line before it counts (fewer when the file ends first). The view points into `file`.
// Fails with read_error ".emlx missing length-prefix newline", ".emlx length not utf8" or
// ".emlx length not a number: " followed by the line in escaped double quotes.
Result<std::string_view> parse_emlx(std::string_view file);

}  // namespace qnl
