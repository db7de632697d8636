/*
 * Turns a key-parsing error into its fixed text; a value outside the enumeration falls past the
 * switch and reads "Unspecified", as kUnspecified does. The views point at string literals, so
 * they never dangle.
 */
#include "crypto/bindings/key_error.hpp"

namespace kelvo::crypto::bindings {

std::string_view text_of(KeyError error) {
  switch (error) {
    case KeyError::kInvalidEncoding:
      return "InvalidEncoding";
    case KeyError::kUnexpectedError:
      return "UnexpectedError";
    case KeyError::kInconsistentComponents:
      return "InconsistentComponents";
    case KeyError::kWrongAlgorithm:
      return "WrongAlgorithm";
    case KeyError::kTooSmall:
      return "TooSmall";
    case KeyError::kTooLarge:
      return "TooLarge";
    case KeyError::kUnspecified:
      break;
  }
  return "Unspecified";
}

}  // namespace kelvo::crypto::bindings
