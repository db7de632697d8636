// Small wrappers for driving AEAD contexts from tests.
#pragma once

#include <optional>

#include <qiz-lc/aead.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/internal.hpp"
#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

// AES-192-GCM has no record of its own; this one reaches the same engine
// through the plain AES-GCM callbacks, which take any AES key size.
inline const EVP_AEAD* aes_192_gcm_for_tests() {
  static const EVP_AEAD record = [] {
    EVP_AEAD r = *EVP_aead_aes_128_gcm();
    r.key_len = 24;
    return r;
  }();
  return &record;
}

inline const EVP_AEAD* aes_gcm_for_key(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aead_aes_128_gcm();
    case 24:
      return aes_192_gcm_for_tests();
    default:
      return EVP_aead_aes_256_gcm();
  }
}

// A context that is cleaned up whatever the test does.
class ScopedAead {
 public:
  ScopedAead() { EVP_AEAD_CTX_zero(&ctx_); }
  ~ScopedAead() { EVP_AEAD_CTX_cleanup(&ctx_); }
  ScopedAead(const ScopedAead&) = delete;
  ScopedAead& operator=(const ScopedAead&) = delete;

  bool init(const EVP_AEAD* aead, const Bytes& key, std::size_t tag_len = EVP_AEAD_DEFAULT_TAG_LENGTH) {
    return EVP_AEAD_CTX_init(&ctx_, aead, key.data(), key.size(), tag_len) == 1;
  }
  EVP_AEAD_CTX* get() { return &ctx_; }
  const EVP_AEAD& aead_of() const { return *ctx_.aead; }

  // Ciphertext and tag, or nothing on refusal.
  std::optional<Bytes> seal(const Bytes& nonce, const Bytes& plaintext, const Bytes& ad = {}) {
    Bytes out(plaintext.size() + aead_of().overhead);
    std::size_t out_len = 0;
    if (!EVP_AEAD_CTX_seal(&ctx_, out.data(), &out_len, out.size(), nonce.data(), nonce.size(), plaintext.data(),
                           plaintext.size(), ad.data(), ad.size())) {
      return std::nullopt;
    }
    out.resize(out_len);
    return out;
  }

  std::optional<Bytes> open(const Bytes& nonce, const Bytes& sealed, const Bytes& ad = {}) {
    Bytes out(sealed.size());
    std::size_t out_len = 0;
    if (!EVP_AEAD_CTX_open(&ctx_, out.data(), &out_len, out.size(), nonce.data(), nonce.size(), sealed.data(),
                           sealed.size(), ad.data(), ad.size())) {
      return std::nullopt;
    }
    out.resize(out_len);
    return out;
  }

 private:
  EVP_AEAD_CTX ctx_;
};

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::uint32_t cipher_error(int reason) { return ERR_PACK(ERR_LIB_CIPHER, reason); }

}  // namespace kelvo::crypto::testing
