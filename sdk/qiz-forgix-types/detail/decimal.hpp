#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace qiz::forgix::types::detail {

// A decimal number filling all of `text`, read without the locale. One
// leading "+" is allowed (from_chars refuses it), but not "+-".
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace qiz::forgix::types::detail
