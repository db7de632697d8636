/*
 * Defines the cipher suites as global constants and looks them up by code point or by name. The
 * four public lookups share one linear search over a single table, and differ only in the key they
 * take and in whether TLS 1.2 suites are passed over. A lookup returns the address of the global
 * constant itself, so two pointers are equal exactly when they mean the same suite; the client
 * relies on this when it checks the server's choice against its offer.
 */
#include "platform/tls/cipher_suite.hpp"

#include <array>
#include <type_traits>

namespace kelvo::platform::tls {

namespace digest = crypto::bindings::digest;

// The TLS 1.3 entries leave out the last two fields and so take the defaults, version 0x0304 and
// any server key: in TLS 1.3 the suite doesn't settle how the server signs.
const CipherSuite kTls13Aes128GcmSha256 = {0x1301, "TLS13_AES_128_GCM_SHA256", AeadCipher::kAes128Gcm, 16,
                                           &digest::kSha256};
const CipherSuite kTls13Aes256GcmSha384 = {0x1302, "TLS13_AES_256_GCM_SHA384", AeadCipher::kAes256Gcm, 32,
                                           &digest::kSha384};
const CipherSuite kTls13ChaCha20Poly1305Sha256 = {0x1303, "TLS13_CHACHA20_POLY1305_SHA256",
                                                  AeadCipher::kChaCha20Poly1305, 32, &digest::kSha256};
// TLS 1.2 entries must spell out both the version and the server key. Without the 0x0303 a suite
// would count as TLS 1.3 and be found by the TLS 1.3 lookups.
const CipherSuite kTlsEcdheEcdsaAes128GcmSha256 = {0xc02b,
                                                   "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                                   AeadCipher::kAes128Gcm,
                                                   16,
                                                   &digest::kSha256,
                                                   0x0303,
                                                   ServerKeyKind::kEcdsa};
// The hash follows the suite's name and not the key length alone: this 32-byte key goes with
// SHA-384, while the ChaCha20 suites pair 32 bytes with SHA-256.
const CipherSuite kTlsEcdheEcdsaAes256GcmSha384 = {0xc02c,
                                                   "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                                   AeadCipher::kAes256Gcm,
                                                   32,
                                                   &digest::kSha384,
                                                   0x0303,
                                                   ServerKeyKind::kEcdsa};
const CipherSuite kTlsEcdheEcdsaChaCha20Poly1305Sha256 = {0xcca9,
                                                          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                                          AeadCipher::kChaCha20Poly1305,
                                                          32,
                                                          &digest::kSha256,
                                                          0x0303,
                                                          ServerKeyKind::kEcdsa};
const CipherSuite kTlsEcdheRsaAes128GcmSha256 = {0xc02f,
                                                 "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                 AeadCipher::kAes128Gcm,
                                                 16,
                                                 &digest::kSha256,
                                                 0x0303,
                                                 ServerKeyKind::kRsa};
const CipherSuite kTlsEcdheRsaAes256GcmSha384 = {0xc030,
                                                 "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                 AeadCipher::kAes256Gcm,
                                                 32,
                                                 &digest::kSha384,
                                                 0x0303,
                                                 ServerKeyKind::kRsa};
// The ChaCha20 code points run the other way from the AES ones: RSA has the lower, 0xcca8, and
// ECDSA 0xcca9.
const CipherSuite kTlsEcdheRsaChaCha20Poly1305Sha256 = {0xcca8,
                                                        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                                                        AeadCipher::kChaCha20Poly1305,
                                                        32,
                                                        &digest::kSha256,
                                                        0x0303,
                                                        ServerKeyKind::kRsa};

namespace {

// Only suites listed here can be found, so a new constant needs an entry as well. Codes and names
// are unique, so the order doesn't change any result.
constexpr std::array kSuites = {
    &kTls13Aes128GcmSha256,         &kTls13Aes256GcmSha384,         &kTls13ChaCha20Poly1305Sha256,
    &kTlsEcdheEcdsaAes128GcmSha256, &kTlsEcdheEcdsaAes256GcmSha384, &kTlsEcdheEcdsaChaCha20Poly1305Sha256,
    &kTlsEcdheRsaAes128GcmSha256,   &kTlsEcdheRsaAes256GcmSha384,   &kTlsEcdheRsaChaCha20Poly1305Sha256};

// Key is either the 16-bit code or the name; the result is null when nothing matches, and callers
// have to check for it.
template <class Key>
const CipherSuite* find(Key key, bool tls13_only) {
  for (const CipherSuite* suite : kSuites) {
    if (tls13_only && suite->is_tls12()) continue;
    // The choice is made at compile time because the branch not taken wouldn't compile: a
    // string_view can't be compared with an integer.
    if constexpr (std::is_same_v<Key, std::uint16_t>) {
      if (suite->code == key) return suite;
    } else {
      if (suite->name == key) return suite;
    }
  }
  return nullptr;
}

}  // namespace

// For 0xc02f this gives null, though find_suite finds it, because the suite belongs to TLS 1.2.
const CipherSuite* find_tls13_suite(std::uint16_t code) { return find(code, true); }
const CipherSuite* find_tls13_suite(std::string_view name) { return find(name, true); }
const CipherSuite* find_suite(std::uint16_t code) { return find(code, false); }
const CipherSuite* find_suite(std::string_view name) { return find(name, false); }

}  // namespace kelvo::platform::tls
