// Finding and redacting personal data in text: e-mail addresses, phone numbers, street
// addresses (replaced in place), card and account numbers (severe: the caller excludes the text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qnl::backend {

// Replacement texts written where personal data was found.
inline constexpr std::string_view kEmailMark = "[email]";
inline constexpr std::string_view kPhoneMark = "[phone]";
inline constexpr std::string_view kAddressMark = "[address]";
inline constexpr std::string_view kCardMark = "[card number]";
inline constexpr std::string_view kAccountMark = "[account number]";

struct PiiScan {
  std::string text;  // the input with every finding replaced by its mark
  size_t emails = 0;
  size_t phones = 0;
  size_t addresses = 0;
  size_t cards = 0;     // 13 to 19 digits passing the Luhn check
  size_t accounts = 0;  // IBANs, and 6 to 17 digits after a word such as "account" or "routing"

  bool severe() const { return cards + accounts > 0; }
  bool any() const { return emails + phones + addresses + cards + accounts > 0; }
};

// Scans `text` once and returns it redacted with the counts of what was found. Bytes outside
// ASCII never start a finding and pass through unchanged.
PiiScan redact_personal_data(std::string_view text);

// True when the digits of `digits` (other characters ignored) pass the Luhn checksum.
bool passes_luhn(std::string_view digits);

}  // namespace qnl::backend
