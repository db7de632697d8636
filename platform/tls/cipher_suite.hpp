// The cipher suites the client speaks: each an AEAD and the hash of its key
// schedule (TLS 1.3) or PRF (TLS 1.2), and for TLS 1.2 the key its server
// signs the key exchange with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bindings/digest.hpp"

namespace kelvo::platform::tls {

enum class AeadCipher : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// The server's signing key a TLS 1.2 suite needs; any for TLS 1.3.
enum class ServerKeyKind : std::uint8_t { kAny, kEcdsa, kRsa };

struct CipherSuite {
  std::uint16_t code;
  std::string_view name;  // IANA's
  AeadCipher aead;
  std::size_t key_len;
  const crypto::bindings::DigestAlgorithm* hash;
  std::uint16_t version = 0x0304;
  ServerKeyKind server_key = ServerKeyKind::kAny;

  bool is_tls12() const { return version == 0x0303; }
};

extern const CipherSuite kTls13Aes128GcmSha256;
extern const CipherSuite kTls13Aes256GcmSha384;
extern const CipherSuite kTls13ChaCha20Poly1305Sha256;
extern const CipherSuite kTlsEcdheEcdsaAes128GcmSha256;
extern const CipherSuite kTlsEcdheEcdsaAes256GcmSha384;
extern const CipherSuite kTlsEcdheEcdsaChaCha20Poly1305Sha256;
extern const CipherSuite kTlsEcdheRsaAes128GcmSha256;
extern const CipherSuite kTlsEcdheRsaAes256GcmSha384;
extern const CipherSuite kTlsEcdheRsaChaCha20Poly1305Sha256;

// The TLS 1.3 suite with that code point or IANA name, or null.
const CipherSuite* find_tls13_suite(std::uint16_t code);
const CipherSuite* find_tls13_suite(std::string_view name);
// Any suite, of either version, by code point or IANA name, or null.
const CipherSuite* find_suite(std::uint16_t code);
const CipherSuite* find_suite(std::string_view name);

}  // namespace kelvo::platform::tls
