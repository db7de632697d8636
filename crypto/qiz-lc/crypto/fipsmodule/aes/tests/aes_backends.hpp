// The AES back ends a test run can reach: the portable one, the instruction
// and Advanced SIMD back ends when the capability word (OPENSSL_armcap, set
// per run) has their bits, and the front ends, which choose by the word.
#pragma once

#include <vector>

#include <qiz-lc/aes.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace kelvo::crypto::testing {

inline const qiz::lc::aes::Backend kAesFrontEnd = {
    "front end",
    [](const std::uint8_t* key, int bits, AES_KEY* aeskey) {
      return AES_set_encrypt_key(key, static_cast<unsigned>(bits), aeskey);
    },
    [](const std::uint8_t* key, int bits, AES_KEY* aeskey) {
      return AES_set_decrypt_key(key, static_cast<unsigned>(bits), aeskey);
    },
    AES_encrypt,
    AES_decrypt,
    [](const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key, const std::uint8_t ivec[16]) {
      qiz::lc::aes::backend().ctr32_encrypt_blocks(in, out, blocks, key, ivec);
    },
    [](const std::uint8_t* in, std::uint8_t* out, std::size_t len, const AES_KEY* key, std::uint8_t ivec[16], int enc) {
      qiz::lc::aes::backend().cbc_encrypt(in, out, len, key, ivec, enc);
    },
};

// The portable back end first.
inline std::vector<const qiz::lc::aes::Backend*> aes_backends() {
  std::vector<const qiz::lc::aes::Backend*> out = {&qiz::lc::aes::kNohw};
#if defined(__aarch64__)
  if ((OPENSSL_armcap & qiz::lc::cpucap::kAes) != 0) {
    out.push_back(&qiz::lc::aes::kHw);
  }
  if ((OPENSSL_armcap & qiz::lc::cpucap::kAdvancedSimd) != 0) {
    out.push_back(&qiz::lc::aes::kVpaes);
  }
#endif
  out.push_back(&kAesFrontEnd);
  return out;
}

}  // namespace kelvo::crypto::testing
