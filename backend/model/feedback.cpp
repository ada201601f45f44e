// Turning the eval page's judgments into feedback for generation.
#include <algorithm>
#include <cctype>
#include <set>

#include "model/personal_model.h"
#include "model/text_tokens.h"

namespace qnl::model {
namespace {

// Nats added to each word of a judged response, by what the user said about it.
constexpr double kNotMyWords = 1.0;
constexpr double kWrongTone = 0.5;
constexpr double kOtherReject = 0.3;
constexpr double kTooFormalWords = 0.3;
// Negative, so an accept offsets what rejections added to the same word: one "wrong tone" and one
// accept leave 0.5 - 0.3 = 0.2.
constexpr double kAccepted = -0.3;
constexpr double kFormalityStep = 1.0;
constexpr double kMaxFormality = 3.0;
constexpr double kLengthStep = 1.0;
constexpr double kMaxLengthWeight = 3.0;
// A reply judged too long asks for at most this share of its words.
constexpr double kShorterShare = 0.6;

// Lower-cases, turns each run of whitespace into one space and drops it at both ends, so "  Too \n
// Formal " matches the literal "too formal" below.
std::string normalise(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) && (out.empty() || out.back() == ' ')) continue;
    out += std::isspace(static_cast<unsigned char>(c))
               ? ' '
               : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// The match is exact and case-sensitive, unlike that of the reasons, which go through normalise
// first.
std::optional<Verdict> parse_verdict(std::string_view text) {
  if (text == "accept") return Verdict::accept;
  if (text == "reject") return Verdict::reject;
  if (text == "edit") return Verdict::edit;
  return std::nullopt;
}

// Folds all judgments into one Feedback. Word penalties add up across judgments whatever the
// situation, while the rejected and accepted lists keep each reply with its own situation.
Result<Feedback> feedback_from_judgments(std::span<const Judgment> judgments) {
  auto tokenizer = Tokenizer::create();
  if (!tokenizer) return tokenizer.error();
  Feedback feedback;
  for (const Judgment& j : judgments) {
    const std::vector<Token> tokens = tokenizer->message_tokens(j.response);
    // A word repeated within one response is penalised once, but each occurrence counts towards
    // the length in `words`.
    std::set<std::string> distinct;
    size_t words = 0;
    for (const Token& t : tokens) {
      if (t.text == kLineBreak) continue;
      distinct.insert(t.text);
      ++words;
    }
    const std::string reason = normalise(j.reason);
    if (j.verdict == Verdict::reject) feedback.rejected.push_back({j.situation, j.response});
    if (j.verdict == Verdict::accept) feedback.accepted.push_back({j.situation, j.response});
    // The verdict is tested before the reason, so a reason matters only for a reject.
    double per_word = 0.0;
    if (j.verdict == Verdict::accept) {
      per_word = kAccepted;
    } else if (j.verdict == Verdict::edit) {
      per_word = kOtherReject;
    } else if (reason == "not my words") {
      per_word = kNotMyWords;
    } else if (reason == "wrong tone") {
      per_word = kWrongTone;
    } else if (reason == "too formal") {
      per_word = kTooFormalWords;
      feedback.formality_weight =
          std::min(kMaxFormality, feedback.formality_weight + kFormalityStep);
    } else if (reason == "too long") {
      // Truncated, then raised to at least 2: 9 words give 5.4, so 5; 3 words give 1.8, so 1,
      // which becomes 2.
      const size_t wanted =
          std::max<size_t>(2, static_cast<size_t>(kShorterShare * static_cast<double>(words)));
      // The smallest limit wins, whatever order the judgments come in.
      feedback.preferred_max_words =
          std::min(feedback.preferred_max_words.value_or(wanted), wanted);
      feedback.length_weight = std::min(kMaxLengthWeight, feedback.length_weight + kLengthStep);
    } else {
      per_word = kOtherReject;
    }
    if (j.verdict == Verdict::edit && !j.edited.empty()) {
      // The user's own words for this situation: preferred there like an accepted reply.
      feedback.accepted.push_back({j.situation, j.edited});
      std::set<std::string> own;
      for (const Token& t : tokenizer->message_tokens(j.edited)) {
        if (t.text != kLineBreak) own.insert(t.text);
      }
      // Words the user kept are not penalised with the ones they replaced.
      for (const std::string& word : own) {
        // With "yes of course" edited to "yes sure", "yes" and "sure" get -0.3 while "of" and
        // "course" get +0.3.
        feedback.word_penalties[word] += kAccepted;
        distinct.erase(word);
      }
    }
    // "too long" leaves this at zero: it faults the length, not the words, so they gain no entries
    // in the map.
    if (per_word == 0.0) continue;
    for (const std::string& word : distinct) feedback.word_penalties[word] += per_word;
  }
  return feedback;
}

}  // namespace qnl::model
