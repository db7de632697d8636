#include "shared-types/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kelvo::shared_types {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = std::uint8_t(i);
  return table;
}

constexpr auto kTable = make_table(kAlphabet);
constexpr auto kUrlTable = make_table(kUrlAlphabet);

platform::Error invalid_byte(std::string_view text, std::size_t offset) {
  return platform::Error(fmt::format("invalid byte {}, offset {}", static_cast<std::uint8_t>(text[offset]), offset));
}

// How many symbols of the quantum at `at` carry data: padding only at the
// end of the last quantum ("xx==" or "xxx="), or a short last quantum.
std::size_t data_symbols(std::string_view text, std::size_t at, Base64Padding padding) {
  const std::size_t left = text.size() - at;
  if (padding == Base64Padding::kRefused) return std::min<std::size_t>(left, 4);
  if (left == 4 && text[at + 3] == '=') return text[at + 2] == '=' ? 2 : 3;
  return 4;
}

}  // namespace

platform::Result<std::string> decode_base64(std::string_view text, const Base64Settings& settings) {
  const bool padded = settings.padding == Base64Padding::kRequired;
  if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1)
    return std::unexpected(platform::Error(fmt::format("invalid input length {}", text.size())));
  const auto& table = settings.alphabet == Base64Alphabet::kUrlSafe ? kUrlTable : kTable;
  std::string out;
  out.reserve((text.size() + 3) / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::size_t symbols = data_symbols(text, at, settings.padding);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
      const std::uint8_t value = table[static_cast<std::uint8_t>(text[at + i])];
      if (value == kInvalid) return std::unexpected(invalid_byte(text, at + i));
      bits |= std::uint32_t(value) << (18 - 6 * i);
    }
    const std::size_t bytes = symbols - 1;
    if (!settings.trailing_bits_allowed && (bits & ((1u << (24 - 8 * bytes)) - 1)) != 0) {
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
