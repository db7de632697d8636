#pragma once

#include <optional>
#include <string_view>

#include "sdk/qiz-forgix-json/token.hpp"

namespace qiz::forgix::json::detail {

// The number a scanned run of number characters stands for, or nothing when
// the run is not one number.
std::optional<Number> parse_number(std::string_view run);

}  // namespace qiz::forgix::json::detail
