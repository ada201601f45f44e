#include "extract/rtf_document_text.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "curate/text_units.h"

namespace qnl::backend {
namespace {

// Lets the converter map own ICU handles; they are closed when the reader goes away.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Words whose group holds no body text. They are matched whole and with regard to case, and only
// where control_word is told that the word opens a destination. The array size is part of the
// type, so adding a word means raising 58 as well.
constexpr std::array<std::string_view, 58> kSkippedDestinations = {"fonttbl",
                                                                   "colortbl",
                                                                   "stylesheet",
                                                                   "info",
                                                                   "pict",
                                                                   "object",
                                                                   "header",
                                                                   "headerl",
                                                                   "headerr",
                                                                   "headerf",
                                                                   "footer",
                                                                   "footerl",
                                                                   "footerr",
                                                                   "footerf",
                                                                   "footnote",
                                                                   "fldinst",
                                                                   "xe",
                                                                   "tc",
                                                                   "txe",
                                                                   "rxe",
                                                                   "themedata",
                                                                   "colorschememapping",
                                                                   "latentstyles",
                                                                   "datastore",
                                                                   "xmlnstbl",
                                                                   "listtable",
                                                                   "listoverridetable",
                                                                   "rsidtbl",
                                                                   "generator",
                                                                   "pntext",
                                                                   "pntxta",
                                                                   "pntxtb",
                                                                   "listtext",
                                                                   "filetbl",
                                                                   "revtbl",
                                                                   "pgdsctbl",
                                                                   "operator",
                                                                   "author",
                                                                   "title",
                                                                   "comment",
                                                                   "nonshppict",
                                                                   "shpinst",
                                                                   "sp",
                                                                   "sn",
                                                                   "sv",
                                                                   "mmathPr",
                                                                   "template",
                                                                   "userprops",
                                                                   "docvar",
                                                                   "bkmkstart",
                                                                   "bkmkend",
                                                                   "atnid",
                                                                   "atnauthor",
                                                                   "annotation",
                                                                   "fontemb",
                                                                   "fontfile",
                                                                   "panose",
                                                                   "expandedcolortbl"};

bool is_skipped_destination(std::string_view word) {
  for (auto d : kSkippedDestinations) {
    if (d == word) return true;
  }
  return false;
}

// Windows code page of an RTF \fcharset value; nullopt for charsets that follow the document.
std::optional<int> charset_code_page(int charset) {
  switch (charset) {
    case 0: return 1252;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 255: return 437;
    default: return std::nullopt;
  }
}

// Settings that last until the closing brace. An opening brace copies the current entry, so inner
// groups inherit skip, font and fallback count, and the closing brace brings the outer values
// back.
struct GroupState {
  bool skip = false;  // inside an ignored destination
  bool font_table = false;
  int uc = 1;  // fallback characters after \uN
  // -1 means no \f has been seen, so the default font applies.
  int font = -1;
};

// Reads one document. read() moves the output away, so an instance serves for a single call, and
// the viewed bytes must outlive it.
class RtfReader {
 public:
  explicit RtfReader(std::string_view rtf) : in_(rtf) {}

  Result<std::string> read() {
    if (!in_.starts_with("{\\rtf")) return Error::read_error("not an RTF document");
    // This bottom entry is never popped, so state() has something to return even after surplus
    // closing braces.
    stack_.push_back(GroupState{});
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        flush_bytes();
        if (stack_.size() >= kRtfMaxDepth) return Error::read_error("RTF groups nest too deeply");
        stack_.push_back(stack_.back());
        group_start_ = true;
        fallback_left_ = 0;
        continue;
      }
      if (c == '}') {
        ++pos_;
        // Must come before the pop: the waiting bytes belong to the inner group's font, and
        // afterwards current_page() would answer for the outer one.
        flush_bytes();
        if (stack_.size() > 1) stack_.pop_back();
        group_start_ = false;
        fallback_left_ = 0;
        continue;
      }
      if (c == '\\') {
        control();
        continue;
      }
      ++pos_;
      // Raw line breaks in the source are layout, not text. They neither use up a fallback
      // character nor end the start-of-group condition.
      if (c == '\r' || c == '\n') continue;
      group_start_ = false;
      if (consume_fallback()) continue;
      if (state().skip) continue;
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Bytes are gathered because a double-byte character decodes only as a whole: in code page
        // 932, 82 and A0 are one character and must reach the converter in one run.
        pending_.push_back(c);
      } else {
        flush_bytes();
        flush_surrogate();
        out_.push_back(c == '\0' ? ' ' : c);
      }
    }
    // Input that ends inside open groups is accepted; what is still waiting is written out here.
    flush_bytes();
    flush_surrogate();
    return std::move(out_);
  }

 private:
  GroupState& state() { return stack_.back(); }

  bool consume_fallback() {
    if (fallback_left_ <= 0) return false;
    --fallback_left_;
    return true;
  }

  void control() {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    // Saved before it is cleared, because only the first token after an opening brace can name a
    // destination.
    const bool was_group_start = group_start_;
    group_start_ = false;
    if (is_letter(c)) {
      const size_t start = pos_;
      while (pos_ < in_.size() && is_letter(in_[pos_]) && pos_ - start < 32) ++pos_;
      const std::string_view word = in_.substr(start, pos_ - start);
      std::optional<long> param;
      bool negative = false;
      if (pos_ < in_.size() && in_[pos_] == '-') {
        negative = true;
        ++pos_;
      }
      long value = 0;
      size_t digits = 0;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
        // Digits past the tenth are consumed but no longer change the value.
        if (digits < 10) value = value * 10 + (in_[pos_] - '0');
        ++digits;
        ++pos_;
      }
      if (digits > 0) param = negative ? -value : value;
      // One space after a control word ends the word and is not text; a second one is. "\tab"
      // followed by two spaces and x gives a tab, a space and x.
      if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
      // A word opens a destination when it comes first in its group or is the first word after \*.
      control_word(word, param, was_group_start || pending_star_);
      pending_star_ = false;
      return;
    }
    ++pos_;
    switch (c) {
      case '*':
        // {\* …}: a destination this reader may not know; everything in it is skippable.
        if (was_group_start) {
          // Skipping starts at once, whatever word follows. The flag lets that word still count as
          // a destination, so a font table behind \* is read for its code pages.
          state().skip = true;
          pending_star_ = true;
        }
        return;
      case '\'': {
        const int hi = pos_ < in_.size() ? hex(in_[pos_]) : -1;
        const int lo = pos_ + 1 < in_.size() ? hex(in_[pos_ + 1]) : -1;
        // Without two hex digits nothing is emitted; reading resumes right after the quote mark.
        if (hi < 0 || lo < 0) return;
        pos_ += 2;
        if (consume_fallback() || state().skip) return;
        // For e9 this is 14 * 16 + 9 = 233. The byte waits undecoded, as its meaning depends on
        // the font's code page.
        pending_.push_back(static_cast<char>(hi * 16 + lo));
        return;
      }
      default: break;
    }
    // A symbol counts as one fallback character, even one that gives no text.
    if (consume_fallback() || state().skip) return;
    switch (c) {
      case '\\':
      case '{':
      case '}': emit_ascii(c); return;
      case '~': emit(U'\u00A0'); return;
      case '_': emit(U'\u2011'); return;
      // A backslash before a line break ends a paragraph like \par. With CR LF the LF is left for
      // read(), which drops it.
      case '\n':
      case '\r': emit_text("\n\n"); return;
      default: return;
    }
  }

  // The order of the tests matters. Words that steer the reader come first and take effect even in
  // skipped groups or among fallback characters; then come the fallback and skip checks, and only
  // after them the words that produce text. Unknown words give nothing.
  void control_word(std::string_view word, std::optional<long> param, bool destination) {
    // Must precede the general list, which also holds this word: the table's text is skipped, but
    // its font and charset words are still needed.
    if (destination && word == "fonttbl") {
      state().skip = true;
      state().font_table = true;
      return;
    }
    if (destination && is_skipped_destination(word)) {
      state().skip = true;
      return;
    }
    if (word == "bin") {
      flush_bytes();
      const long count = param.value_or(0);
      // The raw bytes may contain braces and backslashes, so they are jumped over unread, up to
      // the end of input at most. Standing before the skip check, this works inside skipped
      // pictures too.
      pos_ += count > 0 ? std::min(static_cast<size_t>(count), in_.size() - pos_) : 0;
      return;
    }
    if (word == "f") {
      // Decodes the bytes gathered under the previous font before the font changes.
      flush_bytes();
      state().font = static_cast<int>(param.value_or(0));
      return;
    }
    if (state().font_table) {
      if (word == "fcharset" && param) {
        // Inside the font table \f names the entry being defined, so "\f1\fcharset204" maps font 1
        // to page 1251. If \cpg also appears, the later word wins.
        if (auto cp = charset_code_page(static_cast<int>(*param))) font_pages_[state().font] = *cp;
      } else if (word == "cpg" && param) {
        font_pages_[state().font] = static_cast<int>(*param);
      }
      return;
    }
    if (word == "ansicpg" && param) {
      document_page_ = static_cast<int>(*param);
      return;
    }
    if (word == "ansi") return void(document_page_ = 1252);
    if (word == "mac") return void(document_page_ = 10000);
    if (word == "pc") return void(document_page_ = 437);
    if (word == "pca") return void(document_page_ = 850);
    if (word == "deff" && param) return void(default_font_ = static_cast<int>(*param));
    if (word == "uc" && param) return void(state().uc = static_cast<int>(std::max(0L, *param)));
    if (word == "u" && param) {
      flush_bytes();
      long unit = *param;
      // RTF writes units above 32767 as negative numbers: -3913 becomes 61623, which is F0B7.
      if (unit < 0) unit += 65536;
      if (!state().skip && fallback_left_ == 0) unicode_unit(static_cast<char32_t>(unit & 0xFFFF));
      fallback_left_ = state().uc;
      return;
    }
    // A control word among the fallback characters counts as one of them and has no effect.
    if (consume_fallback()) return;
    if (state().skip) return;
    if (word == "par" || word == "sect" || word == "page" || word == "row")
      return emit_text("\n\n");
    if (word == "line") return emit_text("\n");
    if (word == "tab" || word == "cell") return emit_text("\t");
    if (word == "emdash") return emit(U'\u2014');
    if (word == "endash") return emit(U'\u2013');
    if (word == "lquote") return emit(U'\u2018');
    if (word == "rquote") return emit(U'\u2019');
    if (word == "ldblquote") return emit(U'\u201C');
    if (word == "rdblquote") return emit(U'\u201D');
    if (word == "bullet") return emit(U'\u2022');
    if (word == "emspace" || word == "enspace" || word == "qmspace") return emit(U' ');
  }

  void unicode_unit(char32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush_surrogate();
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_surrogate_) {
        const char32_t joined = 0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
        high_surrogate_.reset();
        append_utf8(out_, joined);
      } else {
        append_utf8(out_, U'\uFFFD');
      }
      return;
    }
    flush_surrogate();
    append_utf8(out_, unit == 0 ? U' ' : unit);
  }

  // A high half still held when other output is due has lost its partner and becomes U+FFFD.
  void flush_surrogate() {
    if (high_surrogate_) append_utf8(out_, U'\uFFFD');
    high_surrogate_.reset();
  }

  void emit(char32_t c) {
    // Waiting bytes go first because they were read before this character; emit_ascii and
    // emit_text keep the same order.
    flush_bytes();
    flush_surrogate();
    append_utf8(out_, c);
  }

  void emit_ascii(char c) {
    flush_bytes();
    flush_surrogate();
    out_.push_back(c);
  }

  void emit_text(std::string_view text) {
    flush_bytes();
    flush_surrogate();
    out_.append(text);
  }

  // Answers for the moment of the flush, not for when the bytes were read. A font without an entry
  // in the map uses the document's page.
  int current_page() {
    const int font = state().font >= 0 ? state().font : default_font_;
    if (auto found = font_pages_.find(font); found != font_pages_.end()) return found->second;
    return document_page_;
  }

  // Returns the converter for a page, opened on first use and owned by the map; callers must not
  // close it. It tries the "cp" name, then the "windows-" name, then windows-1252. Null means all
  // three failed, and that result is kept too.
  UConverter* converter(int page) {
    if (auto found = converters_.find(page); found != converters_.end()) return found->second.get();
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = page == 10000 ? "macintosh" : "cp" + std::to_string(page);
    Converter made(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) {
      // ICU calls do nothing when handed a failed status, so it is reset before each new try.
      status = U_ZERO_ERROR;
      made.reset(ucnv_open(("windows-" + std::to_string(page)).c_str(), &status));
      if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        made.reset(ucnv_open("windows-1252", &status));
      }
    }
    // Taken before the move below, which empties made.
    UConverter* raw = U_SUCCESS(status) ? made.get() : nullptr;
    converters_.emplace(page, std::move(made));
    return raw;
  }

  void flush_bytes() {
    if (pending_.empty()) return;
    flush_surrogate();
    UConverter* conv = converter(current_page());
    if (conv == nullptr) {
      // With no converter ASCII passes through, and each other byte becomes U+FFFD.
      for (unsigned char b : pending_) append_utf8(out_, b < 0x80 ? b : U'\uFFFD');
      pending_.clear();
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto input_size = static_cast<int32_t>(pending_.size());
    // Allows four UTF-8 bytes for each input byte, with eight to spare.
    std::string utf8(static_cast<size_t>(input_size) * 4 + 8, '\0');
    const int32_t written =
        ucnv_toAlgorithmic(UCNV_UTF8, conv, utf8.data(), static_cast<int32_t>(utf8.size()),
                           pending_.data(), input_size, &status);
    if (U_SUCCESS(status)) out_.append(utf8.data(), static_cast<size_t>(written));
    pending_.clear();
  }

  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::vector<GroupState> stack_;
  // True from an opening brace until the first token after it.
  bool group_start_ = false;
  bool pending_star_ = false;
  int fallback_left_ = 0;
  // Bytes not yet decoded, all read under the same font.
  std::string pending_;
  std::optional<char32_t> high_surrogate_;
  int document_page_ = 1252;
  int default_font_ = 0;
  // Font number to code page, filled while the font table is read.
  std::map<int, int> font_pages_;
  std::map<int, Converter> converters_;
};

}  // namespace

Result<std::string> rtf_document_text(std::string_view rtf) { return RtfReader(rtf).read(); }

}  // namespace qnl::backend
