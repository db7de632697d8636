// RFC 3339 section 5.6 date-times, in UTC or with a numeric offset.
#include <optional>

#include "sdk/qiz-forgix-types/detail/civil.hpp"
#include "sdk/qiz-forgix-types/detail/parsers.hpp"

namespace qiz::forgix::types {

namespace {

using Rfc3339Result = std::expected<DateTime, DateTimeParseError>;

std::unexpected<DateTimeParseError> rfc3339_error(std::string_view detail) {
  return std::unexpected(DateTimeParseError::invalid("invalid RFC-3339 date-time: " + std::string(detail)));
}

std::unexpected<DateTimeParseError> unparsed(std::string_view component) {
  return rfc3339_error("the '" + std::string(component) + "' component could not be parsed");
}

std::unexpected<DateTimeParseError> out_of_range(std::string_view component) {
  return rfc3339_error(std::string(component) + " was not in range");
}

std::unexpected<DateTimeParseError> bad_literal() { return rfc3339_error("a character literal was not valid"); }

class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    if (text_.size() - position_ < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    position_ += count;
    return value;
  }

  bool take(char expected) {
    if (position_ == text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }

  bool take_either(char a, char b) { return take(a) || take(b); }

  // The first nine digits scaled to nanoseconds; later digits are dropped.
  std::optional<std::uint32_t> fraction_nanos() {
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[position_] - '0');
      ++count;
      ++position_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

  bool at_end() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

struct Rfc3339Fields {
  unsigned year, month, day, hour, minute, second;
  std::uint32_t nanos = 0;
  std::int64_t offset_sign = 0;  // 0 for UTC
  unsigned offset_hour = 0, offset_minute = 0;
};

std::expected<Rfc3339Fields, DateTimeParseError> read_rfc3339(std::string_view text) {
  Rfc3339Reader in(text);
  Rfc3339Fields f{};
  auto year = in.digits(4);
  if (!year) return unparsed("year");
  if (!in.take('-')) return bad_literal();
  auto month = in.digits(2);
  if (!month || *month == 0) return unparsed("month");
  if (!in.take('-')) return bad_literal();
  auto day = in.digits(2);
  if (!day) return unparsed("day");
  if (!in.take_either('T', 't')) return unparsed("separator");
  auto hour = in.digits(2);
  if (!hour) return unparsed("hour");
  if (!in.take(':')) return bad_literal();
  auto minute = in.digits(2);
  if (!minute) return unparsed("minute");
  if (!in.take(':')) return bad_literal();
  auto second = in.digits(2);
  if (!second) return unparsed("second");
  f = {*year, *month, *day, *hour, *minute, *second};
  if (in.take('.')) {
    auto nanos = in.fraction_nanos();
    if (!nanos) return unparsed("subsecond");
    f.nanos = *nanos;
  }
  if (!in.take_either('Z', 'z')) {
    if (in.take('+')) {
      f.offset_sign = 1;
    } else if (in.take('-')) {
      f.offset_sign = -1;
    } else {
      return unparsed("offset hour");
    }
    auto offset_hour = in.digits(2);
    if (!offset_hour || *offset_hour >= 24) return unparsed("offset hour");
    if (!in.take(':')) return bad_literal();
    auto offset_minute = in.digits(2);
    if (!offset_minute) return unparsed("offset minute");
    f.offset_hour = *offset_hour;
    f.offset_minute = *offset_minute;
  }
  if (!in.at_end()) return rfc3339_error("unexpected trailing characters; the end of input was expected");
  return f;
}

// Whether the UTC instant at `seconds` is the last second of a month's last day.
bool ends_a_month(std::int64_t seconds) {
  const auto [days, second_of_day] = detail::floor_div(seconds, detail::seconds_per_day);
  const detail::CivilDate date = detail::civil_from_days(static_cast<std::int64_t>(days));
  return second_of_day == detail::seconds_per_day - 1 && date.day == detail::days_in_month(date.year, date.month);
}

}  // namespace

Rfc3339Result parse_rfc3339(std::string_view text, bool utc_only) {
  if (utc_only && (text.empty() || text.back() != 'Z')) {
    return std::unexpected(
        DateTimeParseError::invalid("Forgix does not support timezone offsets in RFC-3339 date times"));
  }
  if (text.size() > 10 && text[10] != 'T' && text[10] != 't') {
    return std::unexpected(
        DateTimeParseError::invalid("RFC-3339 only allows `T` as a separator for date-time values"));
  }
  auto read = read_rfc3339(text);
  if (!read) return std::unexpected(read.error());
  const Rfc3339Fields& f = *read;
  if (f.month > 12) return out_of_range("month");
  if (f.day == 0 || f.day > detail::days_in_month(f.year, f.month)) return out_of_range("day");
  if (f.hour >= 24) return out_of_range("hour");
  if (f.minute >= 60) return out_of_range("minute");
  if (f.second > 60) return out_of_range("second");
  if (f.offset_minute >= 60) return out_of_range("offset minute");

  const std::int64_t offset = f.offset_sign * (std::int64_t{f.offset_hour} * 3600 + f.offset_minute * 60);
  const bool leap_second = f.second == 60;
  const std::int64_t seconds = detail::days_from_civil(f.year, f.month, f.day) * detail::seconds_per_day +
                               f.hour * 3600 + f.minute * 60 + (leap_second ? 59 : f.second) - offset;
  if (!leap_second) return DateTime{seconds, f.nanos};
  if (!ends_a_month(seconds)) return out_of_range("second");
  return DateTime{seconds, 999'999'999};
}

}  // namespace qiz::forgix::types
