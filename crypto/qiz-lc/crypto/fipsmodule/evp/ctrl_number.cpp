// Numbers in text controls.
#include <charconv>
#include <climits>
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace qiz::lc::evp {

bool leading_decimal(const char* text, int min, int* out) {
  // from_chars reads plain ASCII digits whatever the process's locale.
  long long value = 0;
  const char* end = text + std::strlen(text);
  const auto [next, error] = std::from_chars(text, end, value);
  if (error != std::errc() || next == text || value < min || value > INT_MAX) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace qiz::lc::evp
