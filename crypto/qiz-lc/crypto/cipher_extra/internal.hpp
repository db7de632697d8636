// ChaCha20-Poly1305 pieces shared by the AEAD record and its fused back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qiz::lc::chacha20_poly1305 {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The RFC 8439 tag over ad, the ciphertext and the extra ciphertext that
// follows it (both counted as one ciphertext).
void calc_tag(std::uint8_t tag[kTagBytes], const std::uint8_t key[kKeyBytes], const std::uint8_t nonce[kNonceBytes],
              const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ciphertext, std::size_t ciphertext_len,
              const std::uint8_t* extra_ciphertext, std::size_t extra_ciphertext_len);

#if defined(__aarch64__)
// The fused routines' parameter records: filled by the caller, the 16-byte
// tag written over their first bytes.
struct SealRecord {
  std::uint8_t key[kKeyBytes];
  std::uint32_t counter;
  std::uint8_t nonce[kNonceBytes];
  const std::uint8_t* extra_ct;  // already encrypted, authenticated after the ciphertext
  std::uint64_t extra_ct_len;
};
static_assert(offsetof(SealRecord, counter) == 32 && offsetof(SealRecord, nonce) == 36 &&
              offsetof(SealRecord, extra_ct) == 48 && offsetof(SealRecord, extra_ct_len) == 56);

struct OpenRecord {
  std::uint8_t key[kKeyBytes];
  std::uint32_t counter;
  std::uint8_t nonce[kNonceBytes];
};

// A record with key, counter 0 and nonce filled in.
template <typename Record>
Record keyed_record(const std::uint8_t key[kKeyBytes], const std::uint8_t nonce[kNonceBytes]) {
  Record record{};
  std::memcpy(record.key, key, kKeyBytes);
  std::memcpy(record.nonce, nonce, kNonceBytes);
  return record;
}

// One pass over the data with Advanced SIMD ChaCha20 and Poly1305 in radix
// 2^64: seal encrypts in and tags the ciphertext and extra_ct; open decrypts
// in and tags it as received. out == in is allowed.
void chacha20_poly1305_seal_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, SealRecord* record);
void chacha20_poly1305_open_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, OpenRecord* record);
#endif

}  // namespace qiz::lc::chacha20_poly1305
