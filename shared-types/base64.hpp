#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

enum class Base64Alphabet {
  kStandard,  // RFC 4648 section 4: "+" and "/"
  kUrlSafe,   // RFC 4648 section 5: "-" and "_"
};

enum class Base64Padding {
  kRequired,  // the text is whole quanta, "=" filling the last
  kRefused,   // no "=" anywhere; the last quantum may be 2 or 3 symbols
};

// How a decoder reads its text. No white space is ever accepted.
struct Base64Settings {
  Base64Alphabet alphabet;
  Base64Padding padding;
  // Off: the unused bits of the last symbol must be zero, so that every byte
  // string has exactly one accepted text.
  bool trailing_bits_allowed;
};

inline constexpr Base64Settings kBase64Strict{Base64Alphabet::kStandard, Base64Padding::kRequired, false};
inline constexpr Base64Settings kBase64UrlUnpadded{Base64Alphabet::kUrlSafe, Base64Padding::kRefused, false};

// Decodes `text` as `settings` say; the error names the offending offset.
platform::Result<std::string> decode_base64(std::string_view text, const Base64Settings& settings);

// Standard base64, strictly (kBase64Strict).
inline platform::Result<std::string> decode_base64_strict(std::string_view text) {
  return decode_base64(text, kBase64Strict);
}

// The standard alphabet with "=" padding.
std::string encode_base64(std::string_view bytes);

}  // namespace kelvo::shared_types
