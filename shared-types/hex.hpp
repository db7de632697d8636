#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::shared_types {

enum class HexCase { Lower, Upper };

// Hexadecimal, two digits a byte, lower case unless asked. Header-only, so
// that the crypto library's tests, which build without the rest of the tree,
// share it.
inline void append_hex(std::string& text, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  constexpr std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
  const std::size_t table = letters == HexCase::Upper ? 16 : 0;
  text += kDigits[table + (byte >> 4)];
  text += kDigits[table + (byte & 0x0f)];
}

inline void append_hex(std::string& text, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower) {
  for (std::uint8_t byte : bytes) append_hex(text, byte, letters);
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
