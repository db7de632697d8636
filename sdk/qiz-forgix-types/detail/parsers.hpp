#pragma once

#include <expected>
#include <string_view>

#include "sdk/qiz-forgix-types/date_time.hpp"

namespace qiz::forgix::types {

std::expected<DateTime, DateTimeParseError> parse_rfc3339(std::string_view text, bool utc_only);
std::expected<DateTime, DateTimeParseError> parse_http_date(std::string_view text);

}  // namespace qiz::forgix::types
