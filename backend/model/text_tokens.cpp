#include "model/text_tokens.h"

#include <algorithm>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qnl::model {
namespace {

constexpr int32_t kMaxTokenUnits = 48;
constexpr size_t kMaxPunctuationRunBytes = 16;
// Longest address kept as one token; longer ones are pasted blobs.
constexpr size_t kMaxTokenBytes = 200;

bool is_space_segment(const icu::UnicodeString& text, int32_t start, int32_t end, bool* has_break) {
  *has_break = false;
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    if (!u_isUWhiteSpace(c)) return false;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029) {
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

// One segment of the word-break rules inside a chunk of text between spaces.
struct Piece {
  std::string text;
  bool is_word = false;
  bool glued = false;  // no space before it
};

// A web address or a file path: kept whole, as the user typed it.
bool is_address(std::string_view chunk) {
  if (chunk.find("://") != std::string_view::npos) return true;
  if (chunk.starts_with("www.") && chunk.size() > 5) return true;
  if ((chunk.starts_with("/") || chunk.starts_with("~/")) && chunk.size() > 2 &&
      std::count(chunk.begin(), chunk.end(), '/') >= (chunk.starts_with("~") ? 1 : 2)) {
    return true;
  }
  return false;
}

// A text face such as ":D", ";-)", ":P", "xD", "=)" or "<3".
bool is_emoticon(std::string_view chunk) {
  if (chunk.size() < 2 || chunk.size() > 4) return false;
  constexpr std::string_view kEyes = ":;=8";
  constexpr std::string_view kFace = ":;=8-'^oO()[]{}|/\\*DPpSsXx3<>@$";
  if (chunk == "<3" || chunk == "xD" || chunk == "XD") return true;
  if (kEyes.find(chunk.front()) == std::string_view::npos) return false;
  return std::all_of(chunk.begin(), chunk.end(),
                     [&](char c) { return kFace.find(c) != std::string_view::npos; });
}

// Marks that end a sentence or clause after an address and are not part of it.
bool is_trailing_mark(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':' || c == ')';
}

// The tokens of one chunk: an address or text face whole (trailing marks apart), words
// joined by hyphens whole ("linux-image"), a leading "-" or "--" kept on its word ("-i"),
// and runs of marks ("?!", "...", ":)") as one token.
std::vector<Token> chunk_tokens(const std::vector<Piece>& pieces) {
  std::vector<Token> out;
  if (pieces.empty()) return out;
  std::string whole;
  for (const Piece& p : pieces) whole += p.text;
  std::string_view core = whole;
  while (!core.empty() && is_trailing_mark(core.back())) core.remove_suffix(1);
  if (core.size() <= kMaxTokenBytes &&
      (is_address(core) || is_emoticon(whole) || is_emoticon(core))) {
    const bool face = is_emoticon(whole);
    out.push_back({std::string(face ? std::string_view(whole) : core), pieces.front().glued});
    if (!face && core.size() < whole.size()) out.push_back({whole.substr(core.size()), true});
    return out;
  }
  bool last_is_punctuation = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const bool hyphen = p.text == "-" || p.text == "--";
    const bool word_follows = i + 1 < pieces.size() && pieces[i + 1].is_word;
    // "linux-image": a hyphen between two words joins them.
    if (hyphen && word_follows && !out.empty() && !last_is_punctuation && i > 0 &&
        pieces[i - 1].is_word) {
      out.back().text += p.text + pieces[i + 1].text;
      ++i;
      continue;
    }
    // "-i", "--purge": an option keeps its dashes.
    if (i == 0 && hyphen) {
      size_t word = 1;
      std::string dashes = p.text;
      if (!word_follows && pieces.size() > 2 && pieces[1].text == "-" && dashes == "-") {
        dashes += "-";
        word = 2;
      }
      if (word < pieces.size() && pieces[word].is_word) {
        out.push_back({dashes + pieces[word].text, p.glued});
        i = word;
        last_is_punctuation = false;
        continue;
      }
    }
    if (!p.is_word && last_is_punctuation && !out.empty() &&
        out.back().text.size() + p.text.size() <= kMaxPunctuationRunBytes) {
      out.back().text += p.text;
    } else {
      out.push_back({p.text, p.glued});
    }
    last_is_punctuation = !p.is_word;
  }
  return out;
}

}  // namespace

struct Tokenizer::Impl {
  std::unique_ptr<icu::BreakIterator> words;

  // Runs the word break rules over `text`. Word and number segments arrive with
  // is_word true; every other non-space segment with is_word false.
  template <typename Visit>
  void segments(std::string_view utf8, Visit&& visit) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    words->setText(text);
    int32_t start = words->first();
    bool spaced = true;
    bool line_break = false;
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE;
         start = end, end = words->next()) {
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
    return Error::internal(std::string("word break rules: ") + u_errorName(status));
  }
  return Tokenizer(std::move(impl));
}

std::vector<Token> Tokenizer::message_tokens(std::string_view text) {
  // Pieces are gathered per chunk (the text between spaces) so that forms the word-break
  // rules would cut apart ("dpkg -i", "linux-image", a URL, ":D") stay one token.
  std::vector<Token> tokens;
  std::vector<Piece> chunk;
  const auto flush = [&] {
    for (Token& token : chunk_tokens(chunk)) {
      if (tokens.empty() || tokens.back().text == kLineBreak) token.glued = false;
      tokens.push_back(std::move(token));
    }
    chunk.clear();
  };
  impl_->segments(text, [&](std::string piece, bool is_word, bool glued, bool line_break) {
    if (!glued || line_break) flush();
    if (line_break && !tokens.empty() && tokens.back().text != kLineBreak) {
      tokens.push_back({std::string(kLineBreak), false});
    }
    chunk.push_back({std::move(piece), is_word, glued && !line_break});
  });
  flush();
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
