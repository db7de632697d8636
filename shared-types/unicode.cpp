/*
 * Decodes UTF-8 by hand, one character at a time, and uses that single decoder wherever character
 * boundaries matter: replacing bad bytes, validating, cutting to a limit, splitting and trimming.
 * Each loop advances by the size decode_utf8 returns, which is at least 1, so the loops end on
 * malformed input too. decode_utf8 reads the first byte unchecked, so its callers here first make
 * sure that text remains. The string_views handed back point into the caller's bytes.
 */
#include "shared-types/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvo::shared_types {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Lead {
  std::size_t size;
  char32_t bits;
  // Range of the second byte; narrower than 80..BF after E0, ED, F0 and F4 so
  // that overlong forms, surrogates and values above U+10FFFF are refused at
  // the earliest byte.
  std::uint8_t second_low;
  std::uint8_t second_high;
};

// Size 0 marks a byte that cannot lead a multi-byte sequence, such as 80..C1 or F5..FF. ED must be
// tested before the E1..EF range, which would give it the full second-byte range and let
// surrogates through.
Lead lead_of(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, byte & 0x1Fu, 0x80, 0xBF};
  if (byte == 0xE0) return {3, byte & 0x0Fu, 0xA0, 0xBF};
  if (byte == 0xED) return {3, byte & 0x0Fu, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, byte & 0x0Fu, 0x80, 0xBF};
  if (byte == 0xF0) return {4, byte & 0x07u, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, byte & 0x07u, 0x80, 0xBF};
  if (byte == 0xF4) return {4, byte & 0x07u, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (byte(0) < 0x80) return {byte(0), 1, true};
  const Lead lead = lead_of(byte(0));
  if (lead.size == 0) return {kReplacement, 1, false};
  char32_t code_point = lead.bits;
  // E2 82 AC builds 0x2, then 0x82, then 0x20AC. ED A0 stops at i = 1 because A0 is above 9F, so
  // just ED is consumed and A0 is decoded afresh as the next character.
  for (std::size_t i = 1; i < lead.size; ++i) {
    const std::uint8_t low = i == 1 ? lead.second_low : 0x80;
    const std::uint8_t high = i == 1 ? lead.second_high : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) return {kReplacement, i, false};
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  return {code_point, lead.size, true};
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (c.valid) {
      out.append(text.substr(0, c.size));
    } else {
      out += kReplacementUtf8;
    }
    text.remove_prefix(c.size);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, Utf8Limit limit) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < limit.max_chars; ++chars) {
    const std::size_t size = decode_utf8(text.substr(end)).size;
    // `end` never exceeds max_bytes, so this subtraction cannot wrap.
    if (size > limit.max_bytes - end) break;
    end += size;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = decode_utf8(text.substr(at));
    if (c.valid && is_white_space(c.code_point)) {
      // At the second of two adjacent spaces `at` equals `start`, so no empty word is added.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + c.size;
    }
    at += c.size;
  }
  if (at > start) words.push_back(text.substr(start, at - start));
  return words;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  // One forward pass notes the first and the end of the last character to keep; invalid bytes
  // count as kept. " a b " gives begin 1 and end 4; all-white text leaves begin above end.
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decode_utf8(text.substr(at));
    if (!c.valid || !is_white_space(c.code_point)) {
      begin = std::min(begin, at);
      end = at + c.size;
    }
    at += c.size;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace kelvo::shared_types
