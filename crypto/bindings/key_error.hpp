// The error of every key-parsing operation: one reason.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace kelvo::crypto::bindings {

enum class KeyError : std::uint8_t {
  kInvalidEncoding,
  kUnexpectedError,
  kInconsistentComponents,
  kWrongAlgorithm,
  kTooSmall,
  kTooLarge,
  kUnspecified,
};

// "InvalidEncoding", "UnexpectedError", ...
std::string_view text_of(KeyError error);

inline std::ostream& operator<<(std::ostream& out, KeyError error) { return out << text_of(error); }

}  // namespace kelvo::crypto::bindings
