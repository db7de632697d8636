#include "platform/tls/cipher_suite.hpp"

#include <array>

namespace kelvo::platform::tls {

namespace digest = crypto::bindings::digest;

const CipherSuite kTls13Aes128GcmSha256 = {0x1301, "TLS13_AES_128_GCM_SHA256", AeadCipher::kAes128Gcm, 16,
                                           &digest::kSha256};
const CipherSuite kTls13Aes256GcmSha384 = {0x1302, "TLS13_AES_256_GCM_SHA384", AeadCipher::kAes256Gcm, 32,
                                           &digest::kSha384};
const CipherSuite kTls13ChaCha20Poly1305Sha256 = {0x1303, "TLS13_CHACHA20_POLY1305_SHA256",
                                                  AeadCipher::kChaCha20Poly1305, 32, &digest::kSha256};

namespace {

constexpr std::array kSuites = {&kTls13Aes128GcmSha256, &kTls13Aes256GcmSha384, &kTls13ChaCha20Poly1305Sha256};

}  // namespace

const CipherSuite* find_tls13_suite(std::uint16_t code) {
  for (const CipherSuite* suite : kSuites) {
    if (suite->code == code) return suite;
  }
  return nullptr;
}

const CipherSuite* find_tls13_suite(std::string_view name) {
  for (const CipherSuite* suite : kSuites) {
    if (suite->name == name) return suite;
  }
  return nullptr;
}

}  // namespace kelvo::platform::tls
