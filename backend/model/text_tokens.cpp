#include "text_tokens.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qnl::model {
namespace {

constexpr int32_t kMaxTokenUnits = 48;
constexpr int32_t kMaxPunctuationRunBytes = 16;

bool is_space_segment(const icu::UnicodeString& text, int32_t start, int32_t end, bool* has_break) {
  *has_break = false;
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (!u_isUWhiteSpace(c)) return false;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
      *has_break = true;
    }
    i += U16_LENGTH(c);
  }
  return true;
}

bool is_sentence_end(std::string_view token) {
  if (token.empty()) return false;
  for (size_t i = 0; i < token.size();) {
    if (token[i] == '.' || token[i] == '!' || token[i] == '?') {
      ++i;
    } else if (token.substr(i, 3) == "\xE2\x80\xA6") {  // …
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<icu::BreakIterator> words;

  // Runs the word break rules over `text`. Word and number segments arrive with
  // is_word true; every other non-space segment with is_word false.
  template <typename Visit>
  void segments(std::string_view utf8, Visit&& visit) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(),
        static_cast<int32_t>(utf8.size())));
    words->setText(text);
    int32_t start = words->first();
    bool spaced = true;
    bool line_break = false;
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
      bool has_break = false;
      if (is_space_segment(text, start, end, &has_break)) {
        spaced = true;
        line_break = line_break || has_break;
        continue;
      }
      if (end - start > kMaxTokenUnits) {
        spaced = true;
        continue;
      }
      const bool is_word = words->getRuleStatus() >= UBRK_WORD_NONE_LIMIT;
      std::string piece;
      text.tempSubStringBetween(start, end).toUTF8String(piece);
      visit(std::move(piece), is_word, !spaced, line_break);
      spaced = false;
      line_break = false;
    }
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::create() {
  UErrorCode status = U_ZERO_ERROR;
  auto impl = std::make_unique<Impl>();
  impl->words.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !impl->words) {
    return CommandError::internal(std::string("word break rules: ") + u_errorName(status));
  }
  return Tokenizer(std::move(impl));
}

std::vector<Token> Tokenizer::message_tokens(std::string_view text) {
  std::vector<Token> tokens;
  bool last_is_punctuation = false;
  impl_->segments(text, [&](std::string piece, bool is_word, bool glued, bool line_break) {
    if (line_break && !tokens.empty()) {
      if (tokens.back().text != kLineBreak) tokens.push_back({std::string(kLineBreak), false});
      glued = false;
    }
    if (tokens.empty() || tokens.back().text == kLineBreak) glued = false;
    // "?!", "..." and ":)" read as one mark of style rather than two or three tokens.
    if (!is_word && glued && last_is_punctuation &&
        tokens.back().text.size() + piece.size() <= kMaxPunctuationRunBytes) {
      tokens.back().text += piece;
    } else {
      tokens.push_back({std::move(piece), glued});
    }
    last_is_punctuation = !is_word;
  });
  return tokens;
}

std::vector<std::vector<Token>> Tokenizer::sentences(std::string_view text) {
  std::vector<std::vector<Token>> result;
  std::vector<Token> current;
  const auto flush = [&] {
    if (!current.empty()) result.push_back(std::move(current));
    current.clear();
  };
  for (Token& token : message_tokens(text)) {
    if (token.text == kLineBreak) {
      flush();
      continue;
    }
    if (!token.glued && !current.empty() && is_sentence_end(current.back().text)) flush();
    if (current.empty()) token.glued = false;
    current.push_back(std::move(token));
  }
  flush();
  return result;
}

std::vector<std::string> Tokenizer::terms(std::string_view text) {
  std::vector<std::string> terms;
  impl_->segments(text, [&](std::string piece, bool is_word, bool, bool) {
    if (!is_word) return;
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(piece);
    folded.foldCase();
    std::string term;
    folded.toUTF8String(term);
    terms.push_back(std::move(term));
  });
  return terms;
}

std::string join_piece(bool at_start, bool after_line_break, std::string_view token, bool glued) {
  if (at_start || after_line_break || glued || token == kLineBreak) return std::string(token);
  std::string piece;
  piece.reserve(token.size() + 1);
  piece += ' ';
  piece += token;
  return piece;
}

}  // namespace qnl::model
