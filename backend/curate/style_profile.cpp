/*
 * Measures writing habits from a set of texts and renders the result as JSON or as sentences for
 * the user. One pass over the texts collects word counts, yes-or-no counters and tallies of emoji,
 * greetings, sign-offs and phrases. These are then turned into means, a median, shares and short
 * ranked lists. Length, casing, punctuation and emoji are measured on the text as given, while
 * greetings and phrases use a copy with the redaction marks removed. The two renderers read only
 * the finished profile, so they also work on one that was stored or built elsewhere.
 */
#include "curate/style_profile.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "curate/pii_redactor.h"
#include "curate/text_units.h"

namespace qnl::backend {
namespace {

// Entries must be lower-case and at most two words long, because they are compared with the first
// one or two lower-cased words of a text.
constexpr std::array<std::string_view, 14> kGreetings = {
    "hi",           "hey",     "hello",        "hiya", "heya",  "yo",        "morning",
    "good morning", "evening", "good evening", "dear", "howdy", "hey there", "hi there"};
// Three-word entries can match only as a whole last line. At the end of running text, "lots of
// love" is counted as "love".
constexpr std::array<std::string_view, 22> kSignOffs = {
    "thanks",      "thank you",    "thx",     "cheers",    "best",
    "best wishes", "kind regards", "regards", "love",      "lots of love",
    "xx",          "xxx",          "x",       "xo",        "talk soon",
    "ttyl",        "later",        "bye",     "take care", "all the best",
    "warmly",      "sincerely"};
constexpr std::array<std::string_view, 40> kStopwords = {
    "i",    "a",   "an",  "the",  "to",   "of",   "and", "or",  "in",   "on",
    "at",   "is",  "it",  "that", "this", "for",  "be",  "was", "are",  "you",
    "me",   "my",  "we",  "so",   "but",  "with", "as",  "if",  "do",   "just",
    "have", "has", "not", "no",   "its",  "it's", "i'm", "im",  "will", "can"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The caller must make sure that from + count does not exceed the number of words, as nothing is
// checked here.
std::string join_words(const std::vector<std::string>& words, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Ties are broken by text, so the result does not depend on the hash map's iteration order. The
// limit is applied after sorting, so the most frequent entries survive.
Tally top(const std::unordered_map<std::string, size_t>& counts, size_t limit, size_t min_count) {
  Tally all;
  for (const auto& [text, count] : counts) {
    if (count >= min_count) all.emplace_back(text, count);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (all.size() > limit) all.resize(limit);
  return all;
}

std::string without_marks(std::string_view text) {
  static constexpr std::string_view kMarks[] = {kEmailMark, kPhoneMark, kAddressMark, kCardMark,
                                                kAccountMark};
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    bool replaced = false;
    if (text[pos] == '[') {
      for (auto mark : kMarks) {
        if (text.substr(pos).starts_with(mark)) {
          // A space takes the mark's place so that the words on either side do not run together. A
          // bracket that opens none of the marks is copied like any other character.
          out.push_back(' ');
          pos += mark.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[pos++]);
  }
  return out;
}

// The stretches of a text between sentence and clause ends: a phrase never spans one.
std::vector<std::string_view> clauses_of(std::string_view text) {
  std::vector<std::string_view> clauses;
  size_t start = 0;
  // Runs one step past the last character to close the final clause: "ok, see you. bye" gives
  // "ok", " see you" and " bye". The results are views, so the text must outlive them.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() ||
        std::string_view(".!?;:,\n\r()\"").find(text[i]) != std::string_view::npos) {
      if (i > start) clauses.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return clauses;
}

// Counts the two- and three-word phrases of one clause that a person could be said to reach
// for: with a content word, and not ending in a function word ("btw i" is half a phrase).
void count_phrases(const std::vector<std::string>& words,
                   std::unordered_map<std::string, size_t>& phrases) {
  for (size_t n = 2; n <= 3; ++n) {
    // Written as a sum because words.size() - n would wrap around for clauses shorter than n.
    for (size_t i = 0; i + n <= words.size(); ++i) {
      // In "talk to you soon" this leaves "you soon" and "to you soon", since the other runs end
      // in "to" or "you".
      if (contains(kStopwords, words[i + n - 1])) continue;
      bool content = false;
      for (size_t k = i; k < i + n; ++k) content = content || !contains(kStopwords, words[k]);
      if (content) ++phrases[join_words(words, i, n)];
    }
  }
}

struct Casing {
  bool has_letter = false;
  bool starts_lower = false;
  bool has_upper = false;
};

Casing casing_of(std::string_view text) {
  Casing casing;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes and has already moved past them. Digits,
    // punctuation and emoji are skipped too, so the first letter decides the start: "2 Cats"
    // starts upper-case.
    if (c < 0 || !u_isalpha(c)) continue;
    if (!casing.has_letter) casing.starts_lower = u_islower(c);
    casing.has_letter = true;
    if (u_isupper(c) || u_istitle(c)) casing.has_upper = true;
  }
  return casing;
}

// Removes only trailing spaces, tabs and line breaks. Punctuation stays, because the caller tests
// the result for a closing period or ellipsis.
std::string_view trim_end_punct(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string percent(double share) {
  // Rounds to the nearest whole percent, halves upward: 0.125 becomes "13%".
  return std::to_string(static_cast<int>(std::lround(share * 100))) + "%";
}

std::string quoted_list(const Tally& tally) {
  std::string out;
  for (size_t i = 0; i < tally.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\xE2\x80\x9C" + tally[i].first + "\xE2\x80\x9D";
  }
  return out;
}

nlohmann::ordered_json tally_json(const Tally& tally) {
  // Created explicitly as an array so that an empty tally is written as [] and not null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& [text, count] : tally) list.push_back({{"text", text}, {"count", count}});
  return list;
}

}  // namespace

StyleProfile build_style_profile(const std::vector<std::string>& texts) {
  StyleProfile profile;
  profile.samples = texts.size();
  // Everything below relies on at least one text: the shares divide by the number of texts and the
  // median reads an element.
  if (texts.empty()) return profile;
  std::vector<size_t> word_counts;
  word_counts.reserve(texts.size());
  size_t total_chars = 0, letter_texts = 0, lower_start = 0, all_lower = 0;
  size_t period = 0, question = 0, exclamation = 0, ellipsis = 0, with_emoji = 0;
  std::unordered_map<std::string, size_t> emoji, greetings, sign_offs, phrases;
  for (const std::string& text : texts) {
    word_counts.push_back(count_words(text));
    total_chars += text.size();
    const Casing casing = casing_of(text);
    if (casing.has_letter) {
      // Texts without a letter, such as a lone emoji or number, are left out of the base for both
      // casing shares.
      ++letter_texts;
      if (casing.starts_lower) ++lower_start;
      if (!casing.has_upper) ++all_lower;
    }
    const std::string_view tail = trim_end_punct(text);
    // The ellipsis is tested first because "..." also ends with a period, so each text counts for
    // one of the two at most.
    if (tail.ends_with("...") || tail.ends_with("\xE2\x80\xA6")) {
      ++ellipsis;
    } else if (tail.ends_with('.')) {
      ++period;
    }
    if (text.find('?') != std::string::npos) ++question;
    if (text.find('!') != std::string::npos) ++exclamation;
    const auto found_emoji = emoji_in(text);
    // Counts the text once, while the tally below counts every occurrence: two identical emoji in
    // one message add 1 here and 2 there.
    if (!found_emoji.empty()) ++with_emoji;
    for (const auto& e : found_emoji) ++emoji[e];

    const std::string unmarked = without_marks(text);
    const auto words = lower_words(unmarked);
    // The first and last word are read below, so a text without words must stop here. Its length,
    // casing, punctuation and emoji have already been counted.
    if (words.empty()) continue;
    // The two-word form goes first so that "hi there" is not counted as "hi".
    if (words.size() >= 2 && contains(kGreetings, join_words(words, 0, 2))) {
      ++greetings[join_words(words, 0, 2)];
    } else if (contains(kGreetings, words[0])) {
      ++greetings[words[0]];
    }
    // A sign-off is the last line of a longer text, or the last one or two words.
    const size_t last_line = tail.rfind('\n');
    const auto line_words = last_line == std::string_view::npos
                                ? std::vector<std::string>{}
                                : lower_words(tail.substr(last_line + 1));
    // Three words is the length of the longest sign-off. When the last line does not match, the
    // closing words of the whole text are still tried.
    if (!line_words.empty() && line_words.size() <= 3 &&
        contains(kSignOffs, join_words(line_words, 0, line_words.size()))) {
      ++sign_offs[join_words(line_words, 0, line_words.size())];
    } else if (words.size() >= 4 && contains(kSignOffs, join_words(words, words.size() - 2, 2))) {
      ++sign_offs[join_words(words, words.size() - 2, 2)];
    } else if (words.size() >= 3 && contains(kSignOffs, words.back())) {
      ++sign_offs[words.back()];
    }
    for (const std::string_view clause : clauses_of(unmarked)) {
      count_phrases(lower_words(clause), phrases);
    }
  }
  const auto n = static_cast<double>(texts.size());
  size_t total_words = 0;
  for (size_t w : word_counts) total_words += w;
  profile.mean_words = static_cast<double>(total_words) / n;
  // For an even number of texts this is the upper of the two middle values: counts 2, 3, 5 and 9
  // give 5. At least half the texts are therefore no longer than the median, as the summary
  // sentence says.
  auto middle = word_counts.begin() + static_cast<std::ptrdiff_t>(word_counts.size() / 2);
  std::nth_element(word_counts.begin(), middle, word_counts.end());
  profile.median_words = *middle;
  profile.mean_chars = static_cast<double>(total_chars) / n;
  // When no text has a letter, both shares keep their default of 0 instead of dividing by zero.
  if (letter_texts > 0) {
    profile.lowercase_start_share =
        static_cast<double>(lower_start) / static_cast<double>(letter_texts);
    profile.all_lowercase_share =
        static_cast<double>(all_lower) / static_cast<double>(letter_texts);
  }
  profile.period_end_share = static_cast<double>(period) / n;
  profile.question_share = static_cast<double>(question) / n;
  profile.exclamation_share = static_cast<double>(exclamation) / n;
  profile.ellipsis_share = static_cast<double>(ellipsis) / n;
  profile.emoji_share = static_cast<double>(with_emoji) / n;
  profile.top_emoji = top(emoji, 5, 1);
  profile.greetings = top(greetings, 3, 2);
  profile.sign_offs = top(sign_offs, 3, 2);
  // A two-word phrase seen exactly as often as a three-word one holding it adds nothing.
  std::vector<std::string> subsumed;
  for (const auto& [phrase, count] : phrases) {
    const size_t first_space = phrase.find(' ');
    const size_t second_space = phrase.find(' ', first_space + 1);
    if (second_space == std::string::npos) continue;
    for (const std::string& part :
         {phrase.substr(0, second_space), phrase.substr(first_space + 1)}) {
      const auto found = phrases.find(part);
      // If "see you soon" and "you soon" were both seen 4 times, the shorter one goes. Had "you
      // soon" been seen 5 times, it would stay, as it also occurs on its own.
      if (found != phrases.end() && found->second == count) subsumed.push_back(part);
    }
  }
  for (const auto& part : subsumed) phrases.erase(part);
  // Must follow the removal above, or redundant parts would take up some of the five places.
  profile.phrases = top(phrases, 5, 3);
  return profile;
}

nlohmann::ordered_json style_profile_json(const StyleProfile& p) {
  // The ordered type keeps keys in insertion order, so the order of these assignments is the order
  // of the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["samples"] = p.samples;
  j["mean_words"] = p.mean_words;
  j["median_words"] = p.median_words;
  j["mean_chars"] = p.mean_chars;
  j["lowercase_start_share"] = p.lowercase_start_share;
  j["all_lowercase_share"] = p.all_lowercase_share;
  j["period_end_share"] = p.period_end_share;
  j["question_share"] = p.question_share;
  j["exclamation_share"] = p.exclamation_share;
  j["ellipsis_share"] = p.ellipsis_share;
  j["emoji_share"] = p.emoji_share;
  j["top_emoji"] = tally_json(p.top_emoji);
  j["greetings"] = tally_json(p.greetings);
  j["sign_offs"] = tally_json(p.sign_offs);
  j["phrases"] = tally_json(p.phrases);
  return j;
}

std::vector<std::string> style_profile_summary(const StyleProfile& p) {
  if (p.samples == 0) return {"Not enough writing yet to describe your style."};
  std::vector<std::string> lines;
  const long mean = std::lround(p.mean_words);
  lines.push_back("You write about " + std::to_string(mean) + (mean == 1 ? " word" : " words") +
                  " at a time; half your messages are " + std::to_string(p.median_words) +
                  " words or fewer.");
  // Tested first because a profile can pass both lower-case thresholds, and the stronger statement
  // should win. Exactly one of the three casing sentences is written.
  if (p.all_lowercase_share >= 0.5) {
    lines.push_back("Mostly lowercase: " + percent(p.all_lowercase_share) +
                    " of your messages have no capitals.");
  } else if (p.lowercase_start_share >= 0.5) {
    lines.push_back("You often skip the capital: " + percent(p.lowercase_start_share) +
                    " start lowercase.");
  } else {
    lines.push_back("Sentence case: " + percent(1.0 - p.lowercase_start_share) +
                    " of your messages start with a capital.");
  }
  lines.push_back("You end with a period " + percent(p.period_end_share) + " of the time; " +
                  percent(p.question_share) + " ask a question, " + percent(p.exclamation_share) +
                  " use \"!\".");
  // One message with emoji in 20 is just enough to reach the threshold.
  if (p.emoji_share >= 0.05 && !p.top_emoji.empty()) {
    std::string favourites;
    for (const auto& [e, count] : p.top_emoji) favourites += (favourites.empty() ? "" : " ") + e;
    lines.push_back("Emoji in " + percent(p.emoji_share) + " of messages, most often " +
                    favourites + ".");
  } else {
    lines.push_back("You rarely use emoji.");
  }
  // These three sentences are left out when their list is empty, so the number of lines varies
  // while their order stays the same.
  if (!p.greetings.empty()) lines.push_back("You open with " + quoted_list(p.greetings) + ".");
  if (!p.sign_offs.empty()) lines.push_back("You sign off with " + quoted_list(p.sign_offs) + ".");
  if (!p.phrases.empty()) lines.push_back("Phrases you reach for: " + quoted_list(p.phrases) + ".");
  return lines;
}

}  // namespace qnl::backend
