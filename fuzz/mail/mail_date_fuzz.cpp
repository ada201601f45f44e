// Any Date header value through the RFC 2822 parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/mail/mail_date.h"

namespace {

// An input that yields no stamp passes. Otherwise the stamp's layout is checked field by field,
// then a plain date is built from those fields and must parse to the same stamp. Any failed check
// aborts, which the fuzzer reports as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto stamp = qnl::mail_date_to_rfc3339(value);
  if (!stamp) return 0;
  // Shape: [+]YYYY-MM-DDTHH:MM:SS±HH:MM, with the year at least four digits.
  const std::string_view s = *stamp;
  check(s.size() >= 25);
  // Only the year varies in width, so fields are found from the end: in 2024-02-29T10:20:30+01:00
  // the last 21 characters start at "-02". The length check above keeps the subtraction from
  // wrapping.
  const std::string_view tail = s.substr(s.size() - 21);
  const std::string_view year =
      s.substr(s[0] == '+' ? 1 : 0, s.size() - 21 - (s[0] == '+' ? 1 : 0));
  check(year.size() >= 4 && digits(year));
  check(tail[0] == '-' && tail[3] == '-' && tail[6] == 'T' && tail[9] == ':' && tail[12] == ':');
  check(tail[15] == '+' || tail[15] == '-');
  check(tail[18] == ':');
  for (size_t i : {1u, 4u, 7u, 10u, 13u, 16u, 19u}) check(digits(tail.substr(i, 2)));

  // Written back as a plain RFC 2822 date, it parses to the same text.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = std::atoi(std::string(tail.substr(1, 2)).c_str());
  // Must come before the month is used as an index into kMonths.
  check(month >= 1 && month <= 12);
  // The example above becomes "29 Feb 2024 10:20:30 +0100".
  std::string again = std::string(tail.substr(4, 2)) + " " + kMonths[month - 1] + " " +
                      std::string(year) + " " + std::string(tail.substr(7, 8)) + " " + tail[15] +
                      std::string(tail.substr(16, 2)) + std::string(tail.substr(19, 2));
  check(qnl::mail_date_to_rfc3339(again) == stamp);
  return 0;
}
