#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::types {

// Whether a type keeps one value per layer (Replace) or a list of items
// (Append). A type chooses Append with
// `static constexpr StoreMode forgix_store_mode = StoreMode::Append;`.
enum class StoreMode { Replace, Append };

template <class T>
inline constexpr StoreMode store_mode_of = [] {
  if constexpr (requires { T::forgix_store_mode; }) {
    return T::forgix_store_mode;
  } else {
    return StoreMode::Replace;
  }
}();

// What a layer holds for T: the value, or the list of items in append mode.
template <class T>
using StoredPayload = std::conditional_t<store_mode_of<T> == StoreMode::Append, std::vector<T>, T>;

// A layer's entry: set, or explicitly unset so that older layers are hidden.
struct ExplicitlyUnset {
  std::string_view type_name;
};

template <class T>
struct StoreValue {
  std::variant<StoredPayload<T>, ExplicitlyUnset> state;

  const StoredPayload<T>* set() const { return std::get_if<0>(&state); }
  StoredPayload<T>* set() { return std::get_if<0>(&state); }

  friend std::string debug_text(const StoreValue& value) {
    if (const auto* payload = value.set()) return "Set(" + debug_string(*payload) + ")";
    return "ExplicitlyUnset(" + std::string(std::get<1>(value.state).type_name) + ")";
  }
};

}  // namespace qiz::forgix::types
