/*
 * Checks that date-times turn into text, come back from text and convert to system time with exact
 * results, failures included. Two small helpers flatten a result or its error into one string, so
 * a single table can hold good and bad inputs side by side. The tables pin the edges of each
 * format, and a randomized round trip then covers the range between them. The tests share only
 * constants and these helpers, so they can run in any order.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-types/date_time.hpp"

namespace qiz::forgix::types {
namespace {

constexpr std::string_view range_sentence =
    "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support dates between "
    "0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";

// Success and failure both come back as plain text, so the expected column of a table can hold
// either.
std::string formatted(DateTime time) {
  auto text = time.fmt_rfc3339();
  return text ? *text : text.error().to_string();
}

// The instant as "seconds.nanos", or the error's text.
std::string parsed(std::string_view text, DateTimeTextFormat format) {
  auto time = DateTime::parse(text, format);
  if (!time) return time.error().to_string();
  // The nanoseconds are not padded to nine digits: half a second prints as ".500000000", but
  // 1,500,000 ns would print as ".1500000". Read the part after the dot as a count, not as a
  // decimal fraction.
  return std::to_string(time->seconds) + "." + std::to_string(time->subsecond_nanos);
}

// The nanoseconds may exceed one second: 2'500'000'000 still fits 32 bits and must carry, giving
// 2.5 seconds.
struct FormatCase {
  std::int64_t seconds;
  std::uint32_t nanos;
  std::string expected;
};

TEST(ForgixDateTime, Formats) {
  // Fractions are cut to microseconds and lose trailing zeros, so 999 ns vanishes and 1'500'000 ns
  // prints as ".0015". Nanoseconds count forward even from negative seconds: -2 s plus half a
  // second is 1.5 s before the epoch, hence 23:59:58.5. The last five rows lie outside the
  // supported years. One second below the lower bound gives the range sentence alone, while values
  // past the upper bound or far below the lower one add a detail.
  const FormatCase cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, 999, "1970-01-01T00:00:00Z"},
      {0, 100'000'000, "1970-01-01T00:00:00.1Z"},
      {0, 1'500'000, "1970-01-01T00:00:00.0015Z"},
      {0, 5'000, "1970-01-01T00:00:00.000005Z"},
      {-2, 500'000'000, "1969-12-31T23:59:58.5Z"},
      {0, 2'500'000'000, "1970-01-01T00:00:02.5Z"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {253'402'300'799, 999'999'999, "9999-12-31T23:59:59.999999Z"},
      {-62'135'596'801, 0, std::string(range_sentence)},
      {253'402'300'800, 0, std::string(range_sentence) + "timestamp was not in range"},
      {-377'705'116'801, 0, std::string(range_sentence) + "timestamp was not in range"},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, std::string(range_sentence) + "timestamp was not in range"},
      {std::numeric_limits<std::int64_t>::min(), 0, std::string(range_sentence) + "timestamp was not in range"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted({c.seconds, c.nanos}), c.expected) << c.seconds << " " << c.nanos;
}

struct ParseCase {
  std::string_view input;
  DateTimeTextFormat format;
  std::string expected;
};

constexpr auto utc = DateTimeTextFormat::Rfc3339Utc;
constexpr auto offset = DateTimeTextFormat::Rfc3339WithOffset;
// In the HTTP rows the weekday is not checked ("Xyz" passes), outer white space is dropped, and a
// fraction of four digits is refused. Number fields accept a leading plus, and the year even a
// minus: "-001" is read as year -1, which gives -62172025823.
constexpr auto http = DateTimeTextFormat::HttpDate;

std::string rfc3339_error(std::string_view detail) {
  return "invalid date-time: invalid RFC-3339 date-time: " + std::string(detail);
}

// Second 60 is accepted in these rows only where the UTC time is 23:59 on 31 December, and it
// becomes the last nanosecond before midnight: 1483228799.999999999. The offset is applied first,
// so 00:59:60+01:00 on 1 January is the same instant, while 22:59:60 is refused.
TEST(ForgixDateTime, Parses) {
  // With the UTC format this text also answers a lower-case "z" and empty input, not just a real
  // offset.
  const std::string offsets = "invalid date-time: Forgix does not support timezone offsets in RFC-3339 date times";
  // An offset is subtracted to reach UTC: midnight at +01:00 is 1704067200 - 3600 = 1704063600.
  // Fraction digits after the ninth are dropped rather than rounded or refused.
  const ParseCase cases[] = {
      {"2024-02-29T12:00:00Z", utc, "1709208000.0"},
      {"2023-02-29T12:00:00Z", utc, rfc3339_error("day was not in range")},
      {"2024-01-01T00:00:00+01:00", utc, offsets},
      {"2024-01-01T00:00:00+01:00", offset, "1704063600.0"},
      {"2024-01-01 00:00:00Z", utc, "invalid date-time: RFC-3339 only allows `T` as a separator for date-time values"},
      {"2024-01-01t00:00:00z", utc, offsets},
      {"2024-01-01t00:00:00z", offset, "1704067200.0"},
      {"", utc, offsets},
      {"2024-01-01", offset, rfc3339_error("the 'separator' component could not be parsed")},
      {"1970-01-01T00:00:00.1234567891Z", utc, "0.123456789"},
      {"1970-01-01T00:00:00.Z", utc, rfc3339_error("the 'subsecond' component could not be parsed")},
      {"19x0-01-01T00:00:00Z", utc, rfc3339_error("the 'year' component could not be parsed")},
      {"1970-00-01T00:00:00Z", utc, rfc3339_error("the 'month' component could not be parsed")},
      {"1970-13-01T00:00:00Z", utc, rfc3339_error("month was not in range")},
      {"1970-01-01T24:00:00Z", utc, rfc3339_error("hour was not in range")},
      {"1970-01-01T00:60:00Z", utc, rfc3339_error("minute was not in range")},
      {"1970/01-01T00:00:00Z", utc, rfc3339_error("a character literal was not valid")},
      {"1970-01-01T00:00:00", offset, rfc3339_error("the 'offset hour' component could not be parsed")},
      {"1970-01-01T00:00:00+24:00", offset, rfc3339_error("the 'offset hour' component could not be parsed")},
      {"1970-01-01T00:00:00+01:60", offset, rfc3339_error("offset minute was not in range")},
      {"1970-01-01T00:00:00ZZ", utc, rfc3339_error("unexpected trailing characters; the end of input was expected")},
      {"2016-12-31T23:59:60Z", utc, "1483228799.999999999"},
      {"2017-01-01T00:59:60+01:00", offset, "1483228799.999999999"},
      {"2016-12-30T23:59:60Z", utc, rfc3339_error("second was not in range")},
      {"2016-12-31T22:59:60Z", utc, rfc3339_error("second was not in range")},
      {"Sun, 06 Nov 1994 08:49:37 GMT", http, "784111777.0"},
      {"Xyz, 06 Nov 1994 08:49:37.5 GMT", http, "784111777.500000000"},
      {"  Sun, 06 Nov 1994 08:49:37.123 GMT\r\n", http, "784111777.123000000"},
      {"Sun, 06 Nov 1994 08:49:37.1234 GMT", http, "invalid date-time: incorrectly shaped string"},
      {"Sun, 06 Nov 1994 08:49:37  GMT", http, "invalid date-time: incorrectly shaped string"},
      {"Sun, 06 nov 1994 08:49:37 GMT", http, "invalid date-time: invalid month:  nov "},
      {"Sun, 06 Nov 1994 +8:49:37 GMT", http, "784111777.0"},
      {"Sun, 06 Nov 1994 -8:49:37 GMT", http, "failed to parse int"},
      {"Sun, 06 Nov +-94 08:49:37 GMT", http, "failed to parse int"},
      {"Sun, 06 Nov -001 08:49:37 GMT", http, "-62172025823.0"},
      {"Sun, 06 Nov 1994 24:49:37 GMT", http, "invalid date-time: time components are out of range: hour was not in range"},
      {"Sun, 06 Nov 1994 08:60:37 GMT", http, "invalid date-time: time components are out of range: minute was not in range"},
      {"Sun, 06 Nov 1994 08:49:60 GMT", http, "invalid date-time: time components are out of range: second was not in range"},
      {"Sun, 31 Nov 1994 08:49:37 GMT", http, "invalid date-time: date components are out of range: day was not in range"},
      {"Sun, 06 Nov 1994 08:49:3x GMT", http, "failed to parse int"},
      {"Sun, 06 Nov 1994 08:49:37 GMT\xc3\xa9", http, "invalid date-time: date-time must be ASCII"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input, c.format), c.expected) << c.input;
}

TEST(ForgixDateTime, ConvertsSystemTimeBothWays) {
  // Half a second before the epoch is stored as -1 s plus 500'000'000 ns, and the system time must
  // keep that same split.
  const DateTime half_before_epoch{-1, 500'000'000};
  auto system = half_before_epoch.to_system_time();
  ASSERT_TRUE(system);
  EXPECT_EQ(*system, (SystemTime{-1, 500'000'000}));
  EXPECT_EQ(DateTime::from_system_time(*system), half_before_epoch);
  // The nanoseconds make one full second, which cannot be carried into seconds already at their
  // maximum, so the conversion must report an error instead of wrapping.
  const DateTime past_the_end{std::numeric_limits<std::int64_t>::max(), 1'000'000'000};
  ASSERT_FALSE(past_the_end.to_system_time());
  EXPECT_EQ(past_the_end.to_system_time().error().message(), "overflow occurred when adding duration to UNIX_EPOCH");
}

TEST(ForgixDateTime, FormattedInstantsParseBack) {
  // A fixed seed gives the generator the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(20241215);
  std::uniform_int_distribution<std::int64_t> seconds(-62'135'596'800, 253'402'300'799);
  std::uniform_int_distribution<std::uint32_t> micros(0, 999'999);
  for (int i = 0; i < 2000; ++i) {
    // Whole microseconds only, because formatting cuts anything finer and the comparison below
    // would then fail. The largest value, 999'999'000, stays under one second.
    const DateTime time{seconds(random), micros(random) * 1000};
    auto text = time.fmt_rfc3339();
    ASSERT_TRUE(text);
    auto back = DateTime::parse(*text, utc);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, time) << *text;
  }
}

}  // namespace
}  // namespace qiz::forgix::types
