/*
 * Checks the rules the backend applies to text that arrives with a request: host and origin
 * headers, user and job ids, the last event id and timestamps. It also fixes the exact form of the
 * event stream messages and of the timestamps sent back. The tests are independent tables of
 * inputs and results, and a failing row prints its input. Malformed input must give false or an
 * empty optional.
 */
#include "http/access_policy.h"

#include <gtest/gtest.h>

#include "http/sse.h"
#include "storage/time_text.h"

namespace qnl::backend {
namespace {

TEST(AccessPolicy, AcceptsOnlyLoopbackHostHeaders) {
  const AccessPolicy policy;
  struct Case {
    const char* host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8000", true},
      {"127.0.0.1", true},
      {"localhost:8000", true},
      {"LOCALHOST", true},
      {"[::1]:8000", true},
      {"[::1]", true},
      {"127.1.2.3:80", true},
      {"evil.example:8000", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"10.0.0.5:8000", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80a", false},
      {"[::1", false},
      {"[::2]:80", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"0.0.0.0:8000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_host(c.host, policy), c.allowed) << c.host;
  AccessPolicy remote;
  // The extra host is listed without a port and still matches a header that carries one.
  remote.extra_hosts = {"studio.lan"};
  EXPECT_TRUE(is_allowed_host("studio.lan:8000", remote));
  EXPECT_FALSE(is_allowed_host("other.lan:8000", remote));
}

TEST(AccessPolicy, AllowsOnlyTheApplicationsOrigins) {
  AccessPolicy policy;
  // Adds one origin to those accepted anyway. The port is part of the comparison: 5173 passes
  // because it is listed, while 8081 on the same address is refused.
  policy.allowed_origins.push_back("http://127.0.0.1:5173");
  struct Case {
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"qnl://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1:8081", false},
      {"https://evil.example", false},
      {"null", false},
      {"", false},
      {"qnl://localhost.evil", false},
      {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin, policy), c.allowed) << c.origin;
}

TEST(AccessPolicy, UserAndJobIdsAreSafePathSegments) {
  struct Case {
    std::string id;
    bool user;
    bool job;
  };
  // User ids may hold characters such as "@", "." and "~", but may not start with a dot, and 128
  // characters is the limit. Job ids are narrower and refuse those characters. Slashes,
  // backslashes and percent signs are refused in both, so an id cannot add a path segment. The
  // explicit length of 3 keeps the zero byte inside the string.
  const std::vector<Case> cases = {
      {"3f2a9c1e-7b1d-4c55-9a0e-5b8d2f1c7a10", true, true},
      {"local-k2j3h4abc", true, true},
      {"me@local", true, false},
      {"a.b_c+d~e", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {".hidden", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"a b", false, false},
      {"a%2Fb", false, false},
      {std::string("a\0b", 3), false, false},
      {"é", false, false},
      {std::string(128, 'u'), true, false},
      {std::string(129, 'u'), false, false},
      {"a';DROP TABLE items;--", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_user_id(c.id), c.user) << c.id;
    EXPECT_EQ(is_valid_job_id(c.id), c.job) << c.id;
  }
}

TEST(Sse, FormatsMessagesAndReadsLastEventId) {
  EXPECT_EQ(sse_message("[DONE]"), "data: [DONE]\n\n");
  EXPECT_EQ(sse_message("{\"a\":1}", 7), "id: 7\ndata: {\"a\":1}\n\n");
  // A line feed, a carriage return or the pair of them ends a line, and the pair counts once. Each
  // line needs its own "data:" field, since a bare break in the payload would end the field early.
  EXPECT_EQ(sse_message("a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n");
  struct Case {
    const char* header;
    std::optional<int64_t> id;
  };
  // Surrounding spaces are ignored and 0 is a valid id. The last value does not fit in 64 bits and
  // must be refused, not wrapped.
  const std::vector<Case> cases = {{"5", 5},
                                   {" 12 ", 12},
                                   {"0", 0},
                                   {"", std::nullopt},
                                   {"-1", std::nullopt},
                                   {"abc", std::nullopt},
                                   {"1e3", std::nullopt},
                                   {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_last_event_id(c.header), c.id) << c.header;
}

TEST(TimeText, ParsesRfc3339IntoUtcMilliseconds) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  // The offset is subtracted to reach UTC, so 01:00 at +01:00 is the epoch itself. A fraction is
  // read as a decimal, so ".25" is 250 ms. The leap second 23:59:60 is taken as 23:59:59. A time
  // without an offset is refused, because its instant is unknown. The 12-digit year would overflow
  // 64-bit milliseconds.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+00:00", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"2024-02-29T12:00:00.250+00:00", 1709208000250},
      {"2024-02-29t12:00:00.25z", 1709208000250},
      {"2024-02-29 12:00:00Z", 1709208000000},
      {"2016-12-31T23:59:60Z", 1483228799000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01T10:00:00+0100", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T10:00:00.Z", std::nullopt},
      {"2024-01-01T10:00:00Z trailing", std::nullopt},
      // Years outside 0000-9999 as the host writes them: a sign and four or more digits.
      {"+10000-01-01T00:00:00+00:00", 253402300800000},
      {"-0001-01-01T00:00:00Z", -62198755200000},
      {"-001200-01-01T00:00:00+00:00", -100035561600000},
      {"+0010-01-01T00:00:00Z", -61851600000000},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"+100-01-01T00:00:00Z", std::nullopt},
      {"+-100-01-01T00:00:00Z", std::nullopt},
      {"+999999999999-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
  // Output uses three fraction digits and "+00:00" instead of "Z". The parser accepts this form,
  // as the same value in the table shows.
  EXPECT_EQ(format_time_ms(1709208000250), "2024-02-29T12:00:00.250+00:00");
}

}  // namespace
}  // namespace qnl::backend
