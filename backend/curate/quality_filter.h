// Telling writing worth learning from apart from rows that are not writing at all.
#pragma once

#include <cstddef>
#include <string_view>

namespace qnl::backend {

// Replies with fewer words than this are too short to teach from.
inline constexpr size_t kMinReplyWords = 3;

// True for a reaction row stored as text: a message such as Loved “…”, Laughed at “…”,
// Removed a heart from “…” or Reacted 👍 to “…”, with curly or straight quotes.
bool is_reaction_row(std::string_view text);

// True when the text has fewer than kMinReplyWords words (attachments-only and emoji-only
// messages have none).
bool is_too_short(std::string_view text);

}  // namespace qnl::backend
