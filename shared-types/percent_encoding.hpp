#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::shared_types {

// The bytes a percent-encoder writes as %XX: one bit per ASCII code; bytes
// from 0x80 up are always encoded.
class PercentEncodeSet {
 public:
  // Every ASCII byte but `kept` is encoded.
  constexpr explicit PercentEncodeSet(std::string_view kept) : bits_{~std::uint64_t{0}, ~std::uint64_t{0}} {
    keep(kept);
  }

  // This set with the ASCII bytes of `more` kept as well.
  constexpr PercentEncodeSet keeping(std::string_view more) const {
    PercentEncodeSet wider = *this;
    wider.keep(more);
    return wider;
  }

  constexpr bool encodes(unsigned char byte) const { return byte >= 128 || (bits_[byte / 64] >> (byte % 64) & 1) != 0; }

 private:
  constexpr void keep(std::string_view kept) {
    for (const char c : kept) {
      const auto code = static_cast<unsigned char>(c);
      if (code < 128) bits_[code / 64] &= ~(std::uint64_t{1} << (code % 64));
    }
  }

  std::array<std::uint64_t, 2> bits_;
};

inline constexpr std::string_view kAsciiAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Everything but RFC 3986's unreserved characters.
inline constexpr PercentEncodeSet kAllButUnreserved = PercentEncodeSet(kAsciiAlphanumerics).keeping("-._~");

// Appends `text` with every byte of `set` written as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set);
std::string percent_encode(std::string_view text, const PercentEncodeSet& set);

}  // namespace kelvo::shared_types
