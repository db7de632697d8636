#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::types {

// The input formats DateTime::parse reads.
enum class DateTimeTextFormat {
  Rfc3339Utc,         // RFC 3339 ending in an upper-case Z
  Rfc3339WithOffset,  // RFC 3339 with Z, z or a numeric offset
  HttpDate,           // the IMF-fixdate of the HTTP Date header, 0 to 3 fraction digits
};

class DateTimeFormatError {
 public:
  explicit DateTimeFormatError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string to_string() const { return "date-time cannot be formatted since it is out of range: " + message_; }

 private:
  std::string message_;
};

class DateTimeParseError {
 public:
  enum class Kind { Invalid, IntParseError };

  static DateTimeParseError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static DateTimeParseError int_parse() { return {Kind::IntParseError, {}}; }

  Kind kind() const { return kind_; }
  // The Invalid kind's message; empty for IntParseError.
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  DateTimeParseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

class ConversionError {
 public:
  explicit ConversionError(std::string_view message) : message_(message) {}
  std::string_view message() const { return message_; }
  friend std::string debug_text(const ConversionError& error);

 private:
  std::string_view message_;
};

// An instant on the UTC time line with nanosecond resolution. Every
// operation first carries whole seconds out of `subsecond_nanos`.
struct DateTime {
  std::int64_t seconds = 0;
  std::uint32_t subsecond_nanos = 0;

  static std::expected<DateTime, DateTimeParseError> parse(std::string_view text, DateTimeTextFormat format);
  static DateTime from_system_time(SystemTime time);

  // RFC 3339 in UTC with at most microsecond digits, years 0001 to 9999.
  std::expected<std::string, DateTimeFormatError> fmt_rfc3339() const;
  std::expected<SystemTime, ConversionError> to_system_time() const;

  friend constexpr bool operator==(const DateTime&, const DateTime&) = default;
  friend std::string debug_text(const DateTime& time);
};

}  // namespace qiz::forgix::types
