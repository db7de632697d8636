#include "shared-types/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kelvo::shared_types {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = std::uint8_t(i);
  return table;
}

constexpr auto kTable = make_table();

platform::Error invalid_byte(std::string_view text, std::size_t offset) {
  return platform::Error(fmt::format("invalid byte {}, offset {}", static_cast<std::uint8_t>(text[offset]), offset));
}

}  // namespace

platform::Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(platform::Error(fmt::format("invalid input length {}", text.size())));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Padding only at the end of the last quantum: "xx==" or "xxx=".
    std::size_t symbols = 4;
    if (last && text[at + 3] == '=') symbols = text[at + 2] == '=' ? 2 : 3;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= symbols) continue;
      const std::uint8_t value = kTable[static_cast<std::uint8_t>(text[at + i])];
      if (value == kInvalid) return std::unexpected(invalid_byte(text, at + i));
      bits |= std::uint32_t(value) << (18 - 6 * i);
    }
    const std::size_t bytes = symbols - 1;
    // Canonical: the bits below the last whole byte must be zero.
    if ((bits & ((1u << (24 - 8 * bytes)) - 1)) != 0) {
      return std::unexpected(platform::Error(fmt::format(
          "invalid last symbol {}, offset {}", static_cast<std::uint8_t>(text[at + symbols - 1]), at + symbols - 1)));
    }
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return out;
}

}  // namespace kelvo::shared_types
