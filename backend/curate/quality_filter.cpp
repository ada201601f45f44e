/*
 * Recognises texts that are not real writing: reactions stored as messages, and replies with too
 * few words. is_reaction_row trims the text, matches a fixed opening, and lets is_quoted_tail
 * decide whether the remainder is one quotation reaching the end. is_too_short relies on
 * count_words instead. The two tests share no state and can run in either order.
 */
#include "curate/quality_filter.h"

#include <array>

#include "curate/text_units.h"

namespace qnl::backend {
namespace {

constexpr std::string_view kOpenQuote = "\xE2\x80\x9C";   // “
constexpr std::string_view kCloseQuote = "\xE2\x80\x9D";  // ”

// The quoted part after the verb: “…” or "…", to the end of the text.
bool is_quoted_tail(std::string_view rest) {
  if (rest.starts_with(kOpenQuote)) {
    return rest.size() >= kOpenQuote.size() + kCloseQuote.size() && rest.ends_with(kCloseQuote);
  }
  // The size test stops a lone quote mark from serving as both the opening and the closing one.
  if (rest.starts_with('"')) return rest.size() >= 2 && rest.ends_with('"');
  return false;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_reaction_row(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kVerbs = {
      "Loved ", "Liked ", "Disliked ", "Laughed at ", "Emphasized ", "Emphasised ", "Questioned "};
  static constexpr std::array<std::string_view, 6> kRemoved = {
      "a heart from ", "a like from ",         "a dislike from ",
      "a laugh from ", "an exclamation from ", "a question mark from "};
  text = trim_ascii(text);
  for (const auto verb : kVerbs) {
    // The first matching verb settles the answer, so "Loved the show" is kept as writing because
    // no quotation follows.
    if (text.starts_with(verb)) return is_quoted_tail(text.substr(verb.size()));
  }
  if (text.starts_with("Removed ")) {
    const auto rest = text.substr(8);
    for (const auto what : kRemoved) {
      if (rest.starts_with(what)) return is_quoted_tail(rest.substr(what.size()));
    }
    return false;
  }
  if (text.starts_with("Reacted ")) {
    // "Reacted 😂 to “…”": a short emoji or word, then " to ".
    const auto rest = text.substr(8);
    const size_t to = rest.find(" to ");
    // The limit counts bytes, not characters. For "😂 to “…”" the emoji takes 4 bytes, so `to` is 4
    // and the quotation starts at 8.
    if (to == std::string_view::npos || to == 0 || to > 32) return false;
    return is_quoted_tail(rest.substr(to + 4));
  }
  return false;
}

bool is_too_short(std::string_view text) { return count_words(text) < kMinReplyWords; }

}  // namespace qnl::backend
