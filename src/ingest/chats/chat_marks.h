// The invisible marks that chat exports put around names and generated texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qnl {

// Byte length of the direction or format mark at the start of `text` (U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069, U+FEFF); 0 when there is none.
size_t mark_length(std::string_view text);

// `text` without leading marks.
std::string_view skip_marks(std::string_view text);

// `text` with every mark removed and each U+202F (narrow no-break space) written as U+0020:
// it is a visible gap, so dropping it would join words.
std::string without_marks(std::string_view text);

}  // namespace qnl
