/*
 * Feeds sample messages to redact_personal_data and checks both results it gives: the rewritten
 * text and the per-kind counts in PiiScan. A table pairs sensitive values with lookalikes such as
 * dates, prices and IP addresses, so loosening a pattern to catch more breaks a row that must stay
 * unchanged. The card checksum is also tested directly through passes_luhn.
 */
#include "curate/pii_redactor.h"

#include <gtest/gtest.h>

namespace qnl::backend {
namespace {

TEST(PiiRedactor, RedactsWhatIsPersonalAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"email", "write to jane.doe+x@mail.example.com today", "write to [email] today"},
      {"email at the end of a sentence", "it's bob@example.org.", "it's [email]."},
      {"two emails", "a@b.co, c_d@e.io", "[email], [email]"},
      {"at sign without a domain", "meet @ 5 or @home", "meet @ 5 or @home"},
      {"single-letter tld is not an address", "x@y.z", "x@y.z"},
      {"US phone with brackets", "call (415) 555-0100 now", "call [phone] now"},
      {"international phone", "my number is +44 20 7946 0958", "my number is [phone]"},
      {"dotted phone", "text 415.555.0100", "text [phone]"},
      {"seven digit local number", "ring 555-0123 later", "ring [phone] later"},
      {"plain ten digits", "0612345678", "[phone]"},
      {"card number with spaces", "card 4111 1111 1111 1111 exp", "card [card number] exp"},
      {"card number with hyphens", "5500-0000-0000-0004", "[card number]"},
      {"sixteen digits failing Luhn is not a card", "4111 1111 1111 1112", "4111 1111 1111 1112"},
      {"account number after the word", "my account no. is 12345678",
       "my account no. is [account number]"},
      {"routing number", "routing: 021000021", "routing: [account number]"},
      {"IBAN grouped", "IBAN GB82 WEST 1234 5698 7654 32 thanks", "IBAN [account number] thanks"},
      {"IBAN compact", "pay DE89370400440532013000", "pay [account number]"},
      {"IBAN with a bad check digit stays", "GB00 WEST 1234 5698 7654 32",
       "GB00 WEST 1234 5698 7654 32"},
      {"street address", "I live at 221B Baker Street now", "I live at [address] now"},
      {"abbreviated street in lower case", "meet at 42 elm st. ok", "meet at [address] ok"},
      {"two-word street name", "12 Old Mill Road", "[address]"},
      {"distance is not an address", "ran 5 miles down the road", "ran 5 miles down the road"},
      {"lower-case spelled street word stays", "there are 3 ways to the way",
       "there are 3 ways to the way"},
      {"dates stay", "on 2024-05-01 and 05/01/2024", "on 2024-05-01 and 05/01/2024"},
      {"times and counts stay", "at 10:30 with 25 people, 3.5 hours",
       "at 10:30 with 25 people, 3.5 hours"},
      {"IP address stays", "ping 192.168.100.200", "ping 192.168.100.200"},
      {"years and prices stay", "since 1999, $1,200", "since 1999, $1,200"},
      {"digits inside words stay", "room B12345678901 and abc5551234567",
       "room B12345678901 and abc5551234567"},
      {"non-ASCII text passes through", "café ☕ 555-0123", "café ☕ [phone]"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(redact_personal_data(c.text).text, c.redacted) << c.name;
  }
}

TEST(PiiRedactor, CountsEachKindAndCallsCardsAndAccountsSevere) {
  // One text holds every counted kind side by side, so a span claimed by two rules, such as the
  // card digits also read as a phone, would push a count above the expected value. Two emails show
  // that matches are added up rather than flagged.
  const PiiScan scan = redact_personal_data(
      "a@b.com 415-555-0100 12 Baker Street 4111111111111111 account 12345678 c@d.org");
  EXPECT_EQ(scan.emails, 2u);
  EXPECT_EQ(scan.phones, 1u);
  EXPECT_EQ(scan.addresses, 1u);
  EXPECT_EQ(scan.cards, 1u);
  EXPECT_EQ(scan.accounts, 1u);
  EXPECT_TRUE(scan.severe());
  // An email alone sets any() but not severe().
  const PiiScan mild = redact_personal_data("mail me: a@b.com");
  EXPECT_TRUE(mild.any());
  EXPECT_FALSE(mild.severe());
  EXPECT_FALSE(redact_personal_data("nothing here").any());
}

TEST(PiiRedactor, Luhn) {
  // Doubling every second digit from the right gives 8 for the 4, 7 times 2 for the doubled ones
  // and 8 for the rest: 30, a multiple of 10. Ending in 2 makes it 31, which fails.
  EXPECT_TRUE(passes_luhn("4111111111111111"));
  EXPECT_TRUE(passes_luhn("4111-1111-1111-1111"));
  EXPECT_FALSE(passes_luhn("4111111111111112"));
  // An empty string sums to 0, which is also a multiple of 10, so it needs its own refusal.
  EXPECT_FALSE(passes_luhn(""));
}

}  // namespace
}  // namespace qnl::backend
