// ChaCha20-Poly1305 pieces shared by the AEAD record and its fused back end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::chacha20_poly1305 {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The RFC 8439 tag over ad, the ciphertext and the extra ciphertext that
// follows it (both counted as one ciphertext).
void calc_tag(std::uint8_t tag[kTagBytes], const std::uint8_t key[kKeyBytes], const std::uint8_t nonce[kNonceBytes],
              const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ciphertext, std::size_t ciphertext_len,
              const std::uint8_t* extra_ciphertext, std::size_t extra_ciphertext_len);

}  // namespace qiz::lc::chacha20_poly1305
