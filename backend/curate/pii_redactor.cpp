/*
 * Replaces personal data in a text with marks and counts what it replaced. Emails are located
 * first, then a left-to-right scan tries IBAN, other numbers and street addresses where a word
 * begins, staying clear of the emails. The matchers only report byte ranges in the original text;
 * the output is built at the end from the sorted ranges. Letters and digits are matched as ASCII,
 * while bytes of multi-byte characters matter only for word boundaries.
 */
#include "curate/pii_redactor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/unicode_text.h"

namespace qnl::backend {
namespace {

// Plain ASCII ranges instead of the <cctype> functions, which depend on the locale and are
// undefined for negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_email_local(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain_char(char c) { return is_alnum(c) || c == '-' || c == '.'; }
// A byte that continues a word for boundary checks; multi-byte letters count as word bytes.
bool is_word_byte(char c) {
  // Without the cast, a signed char could never compare as 0x80 or above.
  return is_alnum(c) || static_cast<unsigned char>(c) >= 0x80 || c == '_';
}

enum class Kind { email, phone, address, card, account };

// A half-open byte range, [start, end), in the original text.
struct Finding {
  size_t start = 0;
  size_t end = 0;
  Kind kind = Kind::email;
};

// Grows outwards from the '@' at `at`. Leading dots are given back to the text, and so are dots
// and hyphens after the domain, so a full stop ending the sentence survives.
std::optional<Finding> email_at(std::string_view text, size_t at) {
  size_t start = at;
  while (start > 0 && is_email_local(text[start - 1])) --start;
  while (start < at && text[start] == '.') ++start;
  if (start == at) return std::nullopt;
  size_t end = at + 1;
  while (end < text.size() && is_domain_char(text[end])) ++end;
  while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  const std::string_view domain = text.substr(at + 1, end - at - 1);
  const size_t last_dot = domain.rfind('.');
  // The domain needs a dot that is not its first character, and no two dots in a row.
  if (last_dot == std::string_view::npos || last_dot == 0 ||
      domain.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view tld = domain.substr(last_dot + 1);
  // The last label must be at least two characters, all letters, so a domain ending in a number is
  // not taken as an email.
  if (tld.size() < 2) return std::nullopt;
  for (char c : tld) {
    if (!is_alpha(c)) return std::nullopt;
  }
  return Finding{start, end, Kind::email};
}

// The keyword that makes a run of digits an account number when it appears just before it.
bool account_keyword_before(std::string_view text, size_t start) {
  static constexpr std::array<std::string_view, 8> kKeywords = {
      "account", "acct", "a/c", "routing", "iban", "sort code", "bsb", "acc no"};
  // Only the 32 bytes before the number are searched, and a keyword must lie wholly inside them.
  // It is matched as a substring, so "accounts" counts too.
  const size_t from = start > 32 ? start - 32 : 0;
  const std::string window = to_lower_ascii(text.substr(from, start - from));
  for (const auto keyword : kKeywords) {
    if (window.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// One unbroken block of digits, as a half-open range in the text.
struct Group {
  size_t start = 0;
  size_t end = 0;
  char separator = 0;  // the separator before the group: ' ', '-', '.', '(' or ')'; 0 for the first
};

// A run of digit groups with the separators people put in phone, card and account numbers.
struct NumberRun {
  std::vector<Group> groups;
  std::string digits;
  size_t end = 0;  // after the last digit
};

// Splits "(555) 123-4567" into 555, 123 with separator ')' and 4567 with '-', and collects
// 5551234567 in `digits`. `start` must be inside the text. A leading '+' or '(' is skipped without
// being recorded, so callers look at text[start] for it.
NumberRun scan_number_run(std::string_view text, size_t start) {
  NumberRun run;
  size_t pos = start;
  if (text[pos] == '+' || text[pos] == '(') ++pos;
  char separator = 0;
  int separator_run = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_digit(c)) {
      if (run.groups.empty() || separator_run > 0) run.groups.push_back({pos, pos, separator});
      run.digits.push_back(c);
      run.groups.back().end = ++pos;
      run.end = pos;
      separator_run = 0;
      separator = 0;
      continue;
    }
    const bool is_separator = c == ' ' || c == '-' || c == '.' || c == '(' || c == ')';
    // A third separator in a row ends the run, as does any separator once more than 19 digits are
    // collected. `end` stays after the last digit, so trailing separators are left out.
    if (!is_separator || ++separator_run > 2 || run.digits.size() > 19) break;
    // "(555) 123": the closing bracket, not the space after it, tells the grouping.
    if (separator == 0 || separator == ' ') separator = c;
    ++pos;
  }
  return run;
}

// True for runs shaped like dates or IP addresses, which are digits but not personal data.
bool looks_like_date_or_ip(const NumberRun& run) {
  const auto& g = run.groups;
  auto size = [&](size_t i) { return g[i].end - g[i].start; };
  bool dots = true;
  for (size_t i = 1; i < g.size(); ++i) dots = dots && g[i].separator == '.';
  // Four dotted groups of up to three digits; their values are not checked.
  if (g.size() == 4 && dots && size(0) <= 3 && size(1) <= 3 && size(2) <= 3 && size(3) <= 3)
    return true;
  // Both separators must be the same '-' or '.'. Group sizes 4-2-2 and 2-2-4 match, while
  // 555-123-4567 has sizes 3-3-4 and goes on to the phone test.
  if (g.size() == 3 && g[1].separator != ' ' && g[1].separator == g[2].separator &&
      g[1].separator != '(' && g[1].separator != ')') {
    const auto a = size(0), b = size(1), c = size(2);
    if ((a == 4 && b <= 2 && c <= 2) || (a <= 2 && b <= 2 && (c == 2 || c == 4))) return true;
  }
  return false;
}

// Groups of four, as card and account numbers are printed.
bool grouped_in_fours(const NumberRun& run) {
  // The last group may have any length, so 4-4-4-1 qualifies; a single group does not.
  for (size_t i = 0; i + 1 < run.groups.size(); ++i) {
    if (run.groups[i].end - run.groups[i].start != 4) return false;
  }
  return run.groups.size() > 1;
}

// The end of the phone number at the start of the run, if there is one: the shortest run of
// groups reaching ten digits, extended by further groups written with the same separator.
std::optional<size_t> phone_end(const NumberRun& run, bool international) {
  const auto& g = run.groups;
  size_t digits = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    digits += g[i].end - g[i].start;
    if (digits < 10) continue;
    // In "555-123-4567 42" the tenth digit ends the third group, and the space before 42 differs
    // from '-', so 42 stays out. With spaces throughout, the 42 would be taken in. The test
    // against 0 keeps a first group that already has ten digits from being extended.
    while (i + 1 < g.size() && g[i + 1].separator == g[i].separator && g[i].separator != 0 &&
           digits + (g[i + 1].end - g[i + 1].start) <= 15) {
      ++i;
      digits += g[i].end - g[i].start;
    }
    // A single long group can jump past the limits: 15 digits with a leading '+', 13 without.
    if (digits > 15 || (!international && digits > 13)) return std::nullopt;
    return g[i].end;
  }
  // Fewer than ten digits in total: only the local form 555-1234 or 555.1234 is accepted, not one
  // with a space.
  if (g.size() >= 2 && g[0].end - g[0].start == 3 && g[1].end - g[1].start == 4 &&
      (g[1].separator == '-' || g[1].separator == '.')) {
    return g[1].end;
  }
  return std::nullopt;
}

struct NumberScan {
  std::optional<Finding> finding;
  size_t skip_to = 0;  // where scanning resumes when nothing was found
};

// Tries the most specific reading first: card, then account, then phone. A card number would
// otherwise be open to the looser tests.
NumberScan number_at(std::string_view text, size_t start) {
  NumberScan scan;
  const NumberRun run = scan_number_run(text, start);
  scan.skip_to = start + 1;
  if (run.groups.empty()) return scan;
  // True when a letter, underscore or non-ASCII byte directly follows the last digit, as in
  // "123456x".
  const bool glued = run.end < text.size() && is_word_byte(text[run.end]);
  const size_t count = run.digits.size();
  const std::string_view span = text.substr(start, run.end - start);
  // `span` includes a leading '+' or '(', so a number written as a phone number is not taken for a
  // card even if its check digit fits.
  if (!glued && count >= 13 && count <= 19 && passes_luhn(run.digits) &&
      span.find_first_of("().+") == std::string_view::npos) {
    scan.finding = Finding{start, run.end, Kind::card};
    return scan;
  }
  if (!glued && count >= 6 && count <= 17 && account_keyword_before(text, start)) {
    scan.finding = Finding{start, run.end, Kind::account};
    return scan;
  }
  // A card-like or date-like run that is none of these is passed over whole, so that its
  // tail is never read as a number of its own.
  if (looks_like_date_or_ip(run) || (count >= 13 && grouped_in_fours(run))) {
    // In a 4-4-4-4 run that fails the card test, the last three groups alone have 12 digits and
    // would pass as a phone number if scanning resumed inside the run.
    scan.skip_to = run.end;
    return scan;
  }
  if (const auto end = phone_end(run, text[start] == '+')) {
    const bool whole = *end == run.end;
    // `glued` matters only if the phone number reaches the end of the run; otherwise a separator
    // follows it.
    if (!whole || !glued) scan.finding = Finding{start, *end, Kind::phone};
  }
  return scan;
}

// Letters map to 10 for A up to 35 for Z; -1 marks a character not allowed in an IBAN.
int iban_value(char c) {
  return is_digit(c) ? c - '0' : (c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1);
}

bool passes_iban_check(const std::string& compact) {
  if (compact.size() < 15 || compact.size() > 34) return false;
  // The IBAN check moves the first four characters to the end and needs a remainder of 1 modulo
  // 97.
  const std::string rotated = compact.substr(4) + compact.substr(0, 4);
  int remainder = 0;
  for (char c : rotated) {
    const int value = iban_value(c);
    if (value < 0) return false;
    // Reducing at each character avoids a huge number: the largest intermediate value is 96 * 100
    // + 35 = 9635. Letters add two decimal digits, hence the factor 100.
    remainder = value >= 10 ? (remainder * 100 + value) % 97 : (remainder * 10 + value) % 97;
  }
  return remainder == 1;
}

std::optional<Finding> iban_at(std::string_view text, size_t start) {
  if (start + 4 > text.size() || !is_upper(text[start]) || !is_upper(text[start + 1]) ||
      !is_digit(text[start + 2]) || !is_digit(text[start + 3])) {
    return std::nullopt;
  }
  std::string compact;
  size_t pos = start;
  size_t end = start;
  // A single space is accepted only after a multiple of four characters, as IBANs are printed.
  // `end` moves only with accepted characters, so it never covers a trailing space.
  while (pos < text.size() && compact.size() < 34) {
    const char c = text[pos];
    if (is_digit(c) || is_upper(c)) {
      compact.push_back(c);
      end = ++pos;
    } else if (c == ' ' && pos + 1 < text.size() &&
               (is_digit(text[pos + 1]) || is_upper(text[pos + 1])) && (compact.size() % 4) == 0) {
      ++pos;
    } else {
      break;
    }
  }
  // Also rejects an unbroken run of more than 34 characters, since the loop stops with another
  // word byte next.
  if (end < text.size() && is_word_byte(text[end])) return std::nullopt;
  if (!passes_iban_check(compact)) return std::nullopt;
  return Finding{start, end, Kind::account};
}

struct Word {
  size_t start;
  size_t end;
};

// Compares the whole word, ignoring case. `abbreviated` is set only when the function returns
// true.
bool is_street_suffix(std::string_view word, bool& abbreviated) {
  static constexpr std::array<std::string_view, 16> kFull = {
      "street",  "avenue",  "road",    "lane",   "drive", "court",  "place",    "boulevard",
      "terrace", "highway", "parkway", "square", "way",   "circle", "crescent", "close"};
  static constexpr std::array<std::string_view, 14> kShort = {
      "st", "ave", "av", "rd", "ln", "dr", "ct", "pl", "blvd", "ter", "hwy", "pkwy", "sq", "cir"};
  const std::string lower = to_lower_ascii(word);
  for (auto s : kShort) {
    if (lower == s) return abbreviated = true;
  }
  for (auto s : kFull) {
    if (lower == s) {
      abbreviated = false;
      return true;
    }
  }
  return false;
}

// These words disqualify a candidate, which matters most for abbreviated street words, where no
// capitals are required: "12 to the ct" is left as text.
bool is_filler_word(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kFiller = {
      "the", "a", "an", "to", "of", "and", "or", "my", "your", "our", "in", "on", "at", "for"};
  const std::string lower = to_lower_ascii(word);
  for (auto w : kFiller) {
    if (lower == w) return true;
  }
  return false;
}

// "12 Baker Street", "221B Baker St.", "42 elm st": a house number, one to three name words
// and a street word. Spelled-out street words need capitalised names so that "5 miles down
// the road" stays text.
std::optional<Finding> address_at(std::string_view text, size_t start) {
  size_t pos = start;
  size_t digits = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  if (digits == 0 || digits > 6) return std::nullopt;
  // Takes the letter in "221B" as part of the house number. In "12th" another letter follows, so
  // nothing is taken and the match fails at the missing space.
  if (pos < text.size() && is_alpha(text[pos]) && (pos + 1 >= text.size() || text[pos + 1] == ' '))
    ++pos;
  std::vector<Word> words;
  while (words.size() < 4) {
    if (pos >= text.size() || text[pos] != ' ') break;
    ++pos;
    const size_t word_start = pos;
    while (pos < text.size() && is_alpha(text[pos])) ++pos;
    if (pos == word_start) break;
    // A word running into a digit, underscore or non-ASCII letter ends the search, because it was
    // not read completely.
    if (pos < text.size() && is_word_byte(text[pos])) break;
    words.push_back({word_start, pos});
    bool abbreviated = false;
    const std::string_view word = text.substr(word_start, pos - word_start);
    // Needs at least one name before the street word, so "42 St" does not match. The first street
    // word found decides the outcome, with no search for a later one.
    if (words.size() >= 2 && is_street_suffix(word, abbreviated)) {
      bool names_ok = true;
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        const auto name = text.substr(words[i].start, words[i].end - words[i].start);
        if (is_filler_word(name) || (!abbreviated && !is_upper(name[0]))) names_ok = false;
      }
      if (!abbreviated && !is_upper(word[0])) names_ok = false;
      if (!names_ok) return std::nullopt;
      size_t end = pos;
      // The full stop of "St." goes into the mark; after a spelled-out word it stays in the text.
      if (abbreviated && end < text.size() && text[end] == '.') ++end;
      return Finding{start, end, Kind::address};
    }
  }
  return std::nullopt;
}

std::string_view mark_for(Kind kind) {
  switch (kind) {
    case Kind::email: return kEmailMark;
    case Kind::phone: return kPhoneMark;
    case Kind::address: return kAddressMark;
    case Kind::card: return kCardMark;
    case Kind::account: return kAccountMark;
  }
  return kEmailMark;
}

}  // namespace

// Works from the right and doubles every second digit: "18" gives 8 + 2 = 10 and passes. Other
// characters are skipped without disturbing the alternation, and input without digits fails.
bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool double_it = false;
  size_t count = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    const char c = digits[i];
    if (!is_digit(c)) continue;
    int value = c - '0';
    if (double_it) {
      value *= 2;
      // Same as adding the two digits: 7 doubled is 14, which becomes 5.
      if (value > 9) value -= 9;
    }
    sum += value;
    double_it = !double_it;
    ++count;
  }
  return count > 0 && sum % 10 == 0;
}

PiiScan redact_personal_data(std::string_view text) {
  PiiScan scan;
  std::vector<Finding> findings;
  size_t pos = 0;
  // Emails first: their local parts may hold digits that would read as numbers.
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (!findings.empty() && at < findings.back().end) continue;
    if (auto found = email_at(text, at)) findings.push_back(*found);
  }
  std::vector<Finding> others;
  size_t next_email = 0;
  while (pos < text.size()) {
    while (next_email < findings.size() && findings[next_email].end <= pos) ++next_email;
    if (next_email < findings.size() && pos >= findings[next_email].start) {
      pos = findings[next_email].end;
      continue;
    }
    // Matches start only where a word starts, so digits in the middle of "abc123" are not
    // examined.
    const bool boundary = pos == 0 || !is_word_byte(text[pos - 1]);
    const char c = text[pos];
    std::optional<Finding> found;
    size_t skip_to = 0;
    if (boundary && is_upper(c)) found = iban_at(text, pos);
    if (!found && boundary &&
        (is_digit(c) ||
         ((c == '+' || c == '(') && pos + 1 < text.size() && is_digit(text[pos + 1])))) {
      const NumberScan number = number_at(text, pos);
      found = number.finding;
      skip_to = number.skip_to;
      // Tried after the number tests, because a house number is itself a short run of digits.
      if (!found && is_digit(c)) found = address_at(text, pos);
    }
    // A match that would run into the next email is discarded, leaving that text to the email's
    // mark.
    const size_t limit = next_email < findings.size() ? findings[next_email].start : text.size();
    if (found && found->end <= limit) {
      others.push_back(*found);
      pos = found->end;
      continue;
    }
    // Larger than pos + 1 only when number_at wants a whole run passed over; otherwise the scan
    // moves on by a word or a byte.
    if (skip_to > pos + 1) {
      pos = skip_to;
    } else if (boundary && (is_digit(c) || is_alpha(c))) {
      // Skip the rest of this word so that digits inside words never start a finding.
      while (pos < text.size() && is_word_byte(text[pos])) ++pos;
    } else {
      ++pos;
    }
  }
  findings.insert(findings.end(), others.begin(), others.end());
  // Emails were found in a separate pass, so the merged list must be sorted before the copy loop,
  // which moves forward only.
  std::sort(findings.begin(), findings.end(),
            [](const Finding& a, const Finding& b) { return a.start < b.start; });
  size_t copied = 0;
  for (const Finding& finding : findings) {
    // `copied` is an offset in the original text. For "call 555-123-4567 now" the finding is [5,
    // 17): "call " is copied, the phone mark added, and " now" follows after the loop.
    scan.text.append(text.substr(copied, finding.start - copied));
    scan.text.append(mark_for(finding.kind));
    copied = finding.end;
    switch (finding.kind) {
      case Kind::email: ++scan.emails; break;
      case Kind::phone: ++scan.phones; break;
      case Kind::address: ++scan.addresses; break;
      case Kind::card: ++scan.cards; break;
      case Kind::account: ++scan.accounts; break;
    }
  }
  // Copies the rest after the last finding, or the whole text when there was none.
  scan.text.append(text.substr(copied));
  return scan;
}

}  // namespace qnl::backend
