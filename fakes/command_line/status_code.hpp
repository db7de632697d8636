#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::fakes {

// The canonical ttrpc status code called `name` (5 for "NOT_FOUND"), as a
// stand-in's --fail-with or script may give it; nothing for another name.
std::optional<std::int32_t> status_code_named(std::string_view name);

}  // namespace kelvo::fakes
