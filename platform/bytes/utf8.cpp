#include "platform/bytes/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelvo::platform::bytes {

namespace {

// The lead byte's sequence length and the bounds of its first continuation
// byte (RFC 3629 section 4), or length 0 for a byte that cannot lead.
struct Lead {
  std::size_t length;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Lead lead_of(std::uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0};        // overlong
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90};        // overlong
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {0};
}

// How many bytes from `at` on fit the sequence its lead byte starts.
std::size_t accepted_bytes(std::string_view text, std::size_t at, const Lead& lead) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  std::size_t fit = 1;
  for (; fit < lead.length && at + fit < text.size(); ++fit) {
    const std::uint8_t low = fit == 1 ? lead.low : 0x80;
    const std::uint8_t high = fit == 1 ? lead.high : 0xBF;
    if (byte(fit) < low || byte(fit) > high) break;
  }
  return fit;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const Lead lead = lead_of(static_cast<std::uint8_t>(text[at]));
  if (lead.length == 0) return 0;
  return accepted_bytes(text, at, lead) == lead.length ? lead.length : 0;
}

std::optional<std::size_t> invalid_sequence_length(std::string_view text, std::size_t at) {
  const Lead lead = lead_of(static_cast<std::uint8_t>(text[at]));
  if (lead.length == 0) return 1;
  const std::size_t fit = accepted_bytes(text, at, lead);
  if (at + fit == text.size()) return std::nullopt;
  return fit;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      at += invalid_sequence_length(bytes, at).value_or(bytes.size() - at);
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Eight ASCII bytes at a time: most texts are mostly ASCII.
    if (text.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace kelvo::platform::bytes
