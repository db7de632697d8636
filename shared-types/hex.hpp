#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::shared_types {

// Lower-case hexadecimal, two digits a byte. Header-only, so that the crypto
// library's tests, which build without the rest of the tree, share it.
inline void append_hex(std::string& text, std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
}

inline std::string encode_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  append_hex(text, bytes);
  return text;
}

inline std::string encode_hex(std::string_view bytes) {
  return encode_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kelvo::shared_types
