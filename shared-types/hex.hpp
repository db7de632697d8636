#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Whether `c` is a hexadecimal digit; given a case, letters of the other case
// do not count.
constexpr bool is_hex_digit(char c, std::optional<HexCase> letters = std::nullopt) {
  if (c >= '0' && c <= '9') return true;
  const bool lower = c >= 'a' && c <= 'f';
  const bool upper = c >= 'A' && c <= 'F';
  if (!letters) return lower || upper;
  return *letters == HexCase::Lower ? lower : upper;
}

}  // namespace kelvo::shared_types
