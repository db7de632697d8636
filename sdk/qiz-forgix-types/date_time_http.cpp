// The IMF-fixdate of the HTTP Date header (RFC 9110 section 5.6.7), with up
// to three fraction digits: "Sun, 06 Nov 1994 08:49:37.5 GMT".
#include <algorithm>
#include <array>
#include <optional>

#include "sdk/qiz-forgix-types/detail/civil.hpp"
#include "sdk/qiz-forgix-types/detail/decimal.hpp"
#include "sdk/qiz-forgix-types/detail/parsers.hpp"

namespace qiz::forgix::types {

namespace {

constexpr std::size_t shortest_http_date = 29;  // no fraction
constexpr std::size_t longest_http_date = 33;   // three fraction digits
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::unexpected<DateTimeParseError> http_invalid(std::string message) {
  return std::unexpected(DateTimeParseError::invalid(std::move(message)));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool well_shaped(std::string_view text) {
  if (text.size() < shortest_http_date || text.size() > longest_http_date || !text.ends_with(" GMT")) return false;
  if (text[16] != ' ' || text[19] != ':' || text[22] != ':') return false;
  return text[25] == '.' || (text[25] == ' ' && text.size() == shortest_http_date);
}

std::optional<unsigned> month_number(std::string_view text) {
  if (text[7] != ' ' || text[11] != ' ') return std::nullopt;
  const auto found = std::ranges::find(month_names, text.substr(8, 3));
  if (found == month_names.end()) return std::nullopt;
  return static_cast<unsigned>(found - month_names.begin() + 1);
}

}  // namespace

std::expected<DateTime, DateTimeParseError> parse_http_date(std::string_view text) {
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    return http_invalid("date-time must be ASCII");
  }
  text = trimmed(text);
  if (!well_shaped(text)) return http_invalid("incorrectly shaped string");

  std::uint32_t nanos = 0;
  if (text[25] == '.') {
    const std::string_view fraction = text.substr(26, text.size() - 30);
    const auto value = detail::parse_decimal<std::uint32_t>(fraction);
    if (!value) return std::unexpected(DateTimeParseError::int_parse());
    nanos = *value;
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  const auto hour = detail::parse_decimal<std::uint8_t>(text.substr(17, 2));
  const auto minute = detail::parse_decimal<std::uint8_t>(text.substr(20, 2));
  const auto second = detail::parse_decimal<std::uint8_t>(text.substr(23, 2));
  if (!hour || !minute || !second) return std::unexpected(DateTimeParseError::int_parse());
  if (*hour >= 24) return http_invalid("time components are out of range: hour was not in range");
  if (*minute >= 60) return http_invalid("time components are out of range: minute was not in range");
  if (*second >= 60) return http_invalid("time components are out of range: second was not in range");

  const auto month = month_number(text);
  if (!month) return http_invalid("invalid month: " + std::string(text.substr(7, 5)));
  const auto year = detail::parse_decimal<std::int16_t>(text.substr(12, 4));
  const auto day = detail::parse_decimal<std::uint8_t>(text.substr(5, 2));
  if (!year || !day) return std::unexpected(DateTimeParseError::int_parse());
  if (*year < -9999 || *year > 9999) return http_invalid("date components are out of range: year was not in range");
  if (*day == 0 || *day > detail::days_in_month(*year, *month)) {
    return http_invalid("date components are out of range: day was not in range");
  }
  const std::int64_t seconds = detail::days_from_civil(*year, *month, *day) * detail::seconds_per_day +
                               *hour * 3600 + *minute * 60 + *second;
  return DateTime{seconds, nanos};
}

}  // namespace qiz::forgix::types
