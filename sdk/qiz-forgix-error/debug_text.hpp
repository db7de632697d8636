#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::types {

// The debug rendering of a value: its own `debug_text` (found by argument-
// dependent lookup) when it has one, else its fmt form, else its type name.
// Lists render in brackets, optional values as Some(value) or None, maps as
// {key: value, ...} in key order. All are declared first so that each finds
// the others for nested values.
template <class T>
std::string debug_string(const T& value);
template <class T>
std::string debug_string(const std::vector<T>& items);
template <class T>
std::string debug_string(const std::optional<T>& value);
template <class K, class V>
std::string debug_string(const std::map<K, V>& entries);

template <class T>
std::string debug_string(const T& value) {
  if constexpr (requires { { debug_text(value) } -> std::convertible_to<std::string>; }) {
    return debug_text(value);
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return std::string(type_name<T>());
  }
}

template <class T>
std::string debug_string(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(items[i]);
  }
  return out + "]";
}

template <class T>
std::string debug_string(const std::optional<T>& value) {
  return value ? "Some(" + debug_string(*value) + ")" : "None";
}

template <class K, class V>
std::string debug_string(const std::map<K, V>& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ", ";
    out += debug_string(key) + ": " + debug_string(value);
  }
  return out + "}";
}

}  // namespace qiz::forgix::types
