#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error/error.hpp"

namespace kelvo::platform::testing {

// `result` with its error as the display text, for tests that compare texts.
template <class T>
std::expected<T, std::string> with_error_text(Result<T> result) {
  if (!result) return std::unexpected(result.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kelvo::platform::testing
