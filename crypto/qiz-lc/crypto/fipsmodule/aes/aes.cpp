// The AES front ends: the length check, then the back end the capability
// word selects, tested in the same order at every call (AES instructions,
// then Advanced SIMD, then the portable code).
#include <qiz-lc/aes.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::aes {

const Backend& backend() {
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kAes) != 0) {
    return kHw;
  }
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    return kVpaes;
  }
#endif
  return kNohw;
}

}  // namespace qiz::lc::aes

namespace {

bool valid_bits(unsigned bits) { return bits == 128 || bits == 192 || bits == 256; }

}  // namespace

int AES_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY* aeskey) {
  if (!valid_bits(bits)) {
    return -2;
  }
  return qiz::lc::aes::backend().set_encrypt_key(key, static_cast<int>(bits), aeskey);
}

int AES_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY* aeskey) {
  if (!valid_bits(bits)) {
    return -2;
  }
  return qiz::lc::aes::backend().set_decrypt_key(key, static_cast<int>(bits), aeskey);
}

void AES_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY* key) { qiz::lc::aes::backend().encrypt(in, out, key); }

void AES_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY* key) { qiz::lc::aes::backend().decrypt(in, out, key); }

void AES_ecb_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY* key, const int enc) {
  QIZ_LC_ASSERT(in && out && key);
  QIZ_LC_ASSERT((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
  if (enc == AES_ENCRYPT) {
    AES_encrypt(in, out, key);
  } else {
    AES_decrypt(in, out, key);
  }
}
