// The TLS 1.3 cipher suites: each an AEAD and the hash of its key schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bindings/digest.hpp"

namespace kelvo::platform::tls {

enum class AeadCipher : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct CipherSuite {
  std::uint16_t code;
  std::string_view name;  // IANA's
  AeadCipher aead;
  std::size_t key_len;
  const crypto::bindings::DigestAlgorithm* hash;
};

extern const CipherSuite kTls13Aes128GcmSha256;
extern const CipherSuite kTls13Aes256GcmSha384;
extern const CipherSuite kTls13ChaCha20Poly1305Sha256;

// The TLS 1.3 suite with that code point or IANA name, or null.
const CipherSuite* find_tls13_suite(std::uint16_t code);
const CipherSuite* find_tls13_suite(std::string_view name);

}  // namespace kelvo::platform::tls
