/*
 * Opens PDF bytes with Poppler and turns each page's raw text into paragraphs. pdf_to_text checks
 * the byte count, the password lock and the page count before it walks the pages, then hands each
 * page's text to join_pdf_lines, which groups lines into blocks and rejoins them. Everything from
 * setting the message handler to the last page runs under one process-wide mutex, so callers on
 * other threads wait their turn.
 */
#include "extract/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/unicode_text.h"
#include "extract/document_text.h"

namespace qnl::backend {
namespace {

// Poppler keeps process-wide state; documents are read one at a time.
std::mutex& poppler_mutex() {
  static std::mutex mutex;
  return mutex;
}

void ignore_poppler_message(const std::string&, void*) {}

bool ends_sentence(std::string_view line) {
  // The last two entries are the UTF-8 bytes of the right double and single quotation marks, three
  // bytes each, which is why whole strings are compared and not single characters.
  static constexpr std::string_view kEnds[] = {
      ".", "!", "?", ":", "\"", ")", "\xE2\x80\x9D", "\xE2\x80\x99"};
  for (auto end : kEnds) {
    if (line.ends_with(end)) return true;
  }
  return false;
}

size_t display_length(std::string_view line) {
  size_t count = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so a two-byte letter such as
  // é adds one.
  for (unsigned char c : line) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::string join_pdf_lines(std::string_view page_text) {
  std::vector<std::vector<std::string>> blocks(1);
  size_t start = 0;
  while (start <= page_text.size()) {
    size_t end = page_text.find('\n', start);
    if (end == std::string_view::npos) end = page_text.size();
    std::string line = trim_unicode_white_space(page_text.substr(start, end - start));
    if (line.empty()) {
      // A run of blank lines opens one new block at most. The last block may stay empty; it then
      // adds nothing to the output.
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(std::move(line));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& lines : blocks) {
    size_t widest = 0;
    for (const auto& line : lines) widest = std::max(widest, display_length(line));
    std::string paragraph;
    auto flush = [&] {
      if (paragraph.empty()) return;
      if (!out.empty()) out += "\n\n";
      out += paragraph;
      paragraph.clear();
    };
    for (const auto& line : lines) {
      if (paragraph.empty()) {
        paragraph = line;
      } else if (paragraph.size() >= 2 && paragraph.back() == '-' &&
                 std::isalpha(static_cast<unsigned char>(paragraph[paragraph.size() - 2])) &&
                 std::islower(static_cast<unsigned char>(line[0]))) {
        // The hyphen is dropped only between an ASCII letter and an ASCII lower-case letter:
        // "exam-" and "ple" give "example", while "1990-" and "95" give "1990- 95".
        paragraph.pop_back();
        paragraph += line;
      } else {
        paragraph += ' ';
        paragraph += line;
      }
      // With a widest line of 60 characters, a sentence end at 47 closes the paragraph (470 < 480)
      // and one at 48 does not.
      if (ends_sentence(line) && display_length(line) * 10 < widest * 8) flush();
    }
    flush();
  }
  return out;
}

Result<std::string> pdf_to_text(std::string_view bytes, const PdfBounds& bounds) {
  const auto too_large = [] { return Error::read_error(std::string(kDocumentTooLarge)); };
  // Poppler takes the length as an int, so this must come before the cast below.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Error::read_error("PDF too large");
  std::lock_guard<std::mutex> lock(poppler_mutex());
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return Error::read_error("not a readable PDF");
  if (doc->is_locked()) return Error::read_error("the PDF is password-protected");
  if (doc->pages() > bounds.max_pages) return too_large();
  // The clock starts once the lock is held: waiting for another document is not this one's cost.
  const auto deadline = std::chrono::steady_clock::now() + bounds.max_time;
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    // The first page is read whatever the clock says. Passing a bound gives an error, not the text
    // gathered so far.
    if (i > 0 && std::chrono::steady_clock::now() > deadline) return too_large();
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page Poppler cannot create is left out and the rest are still read.
    if (!page) continue;
    const auto utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // Poppler separates pages with a form feed in some layouts.
    for (char& c : text) {
      if (c == '\f') c = '\n';
    }
    std::string joined = join_pdf_lines(text);
    if (joined.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += joined;
    if (out.size() > bounds.max_text_bytes) return too_large();
  }
  return out;
}

}  // namespace qnl::backend
