#include "sdk/qiz-forgix-types/date_time.hpp"

#include <limits>

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/detail/civil.hpp"
#include "sdk/qiz-forgix-types/detail/parsers.hpp"

namespace qiz::forgix::types {

namespace {

using detail::Int128;

constexpr std::int64_t min_formattable_seconds = -377'705'116'800;
constexpr std::int64_t max_formattable_seconds = 253'402'300'799;
constexpr std::string_view supported_range_sentence =
    "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";

struct Normalized {
  Int128 seconds;
  std::uint32_t nanos;
};

Normalized normalized(const DateTime& time) {
  const auto [seconds, nanos] =
      detail::floor_div(Int128(time.seconds) * detail::nanos_per_second + time.subsecond_nanos, detail::nanos_per_second);
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

// Microseconds with the trailing zeros dropped: 1,500 µs gives "0015".
std::string fraction_digits(std::uint32_t nanos) {
  std::string digits = fmt::format("{:06}", nanos / 1000);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

}  // namespace

std::string DateTimeParseError::to_string() const {
  return kind_ == Kind::Invalid ? "invalid date-time: " + message_ : "failed to parse int";
}

std::string debug_text(const ConversionError& error) { return fmt::format("ConversionError({:?})", error.message()); }

std::string debug_text(const DateTime& time) {
  return fmt::format("DateTime {{ seconds: {}, subsecond_nanos: {} }}", time.seconds, time.subsecond_nanos);
}

std::expected<std::string, DateTimeFormatError> DateTime::fmt_rfc3339() const {
  const auto [seconds, nanos] = normalized(*this);
  if (seconds < min_formattable_seconds || seconds > max_formattable_seconds) {
    return std::unexpected(DateTimeFormatError(std::string(supported_range_sentence) + "timestamp was not in range"));
  }
  const auto [days, second_of_day] = detail::floor_div(seconds, detail::seconds_per_day);
  const detail::CivilDate date = detail::civil_from_days(static_cast<std::int64_t>(days));
  if (date.year < 1 || date.year > 9999) {
    return std::unexpected(DateTimeFormatError(std::string(supported_range_sentence)));
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                 second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos >= 1000) text += "." + fraction_digits(nanos);
  return text + "Z";
}

std::expected<DateTime, DateTimeParseError> DateTime::parse(std::string_view text, DateTimeTextFormat format) {
  switch (format) {
    case DateTimeTextFormat::Rfc3339Utc:
      return parse_rfc3339(text, true);
    case DateTimeTextFormat::Rfc3339WithOffset:
      return parse_rfc3339(text, false);
    case DateTimeTextFormat::HttpDate:
      break;
  }
  return parse_http_date(text);
}

DateTime DateTime::from_system_time(SystemTime time) { return {time.seconds, time.nanos}; }

std::expected<SystemTime, ConversionError> DateTime::to_system_time() const {
  // Floor division keeps the seconds at or above the 64-bit minimum, so only
  // carried nanoseconds at the top of the range can overflow.
  const auto [seconds, nanos] = normalized(*this);
  if (seconds > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(ConversionError("overflow occurred when adding duration to UNIX_EPOCH"));
  }
  return SystemTime{static_cast<std::int64_t>(seconds), nanos};
}

}  // namespace qiz::forgix::types
