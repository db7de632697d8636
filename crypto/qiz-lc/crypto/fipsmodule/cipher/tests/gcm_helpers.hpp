// Driving the GCM engine directly from tests.
#pragma once

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/gcm.hpp"
#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

namespace gcm = qiz::lc::gcm;

// Everything derived from one key that the engine calls need: the AES key, the GCM key and the
// counter-mode function.
struct Keyed {
  AES_KEY aes;
  gcm::GCM128_KEY gcm;
  qiz::lc::aes::Ctr32Fn ctr;

  // One call fills aes and gcm through the pointers and returns the function kept in ctr.
  explicit Keyed(const Bytes& key) { ctr = gcm::aes_ctr_set_key(&aes, &gcm, nullptr, key.data(), key.size()); }
};

// Equality covers both ciphertext and tag.
struct Sealed {
  Bytes ct;
  Bytes tag;
  bool operator==(const Sealed&) const = default;
};

// Feeds ad and the message in the given piece sizes (cycled); through the
// one-block path when ctr32 is false.
inline Sealed seal_in_pieces(const Keyed& k, const Bytes& nonce, const Bytes& ad, const Bytes& msg,
                      const std::vector<std::size_t>& pieces, bool ctr32 = true) {
  gcm::ScopedGcmContext scoped(k.gcm);
  gcm::GCM128_CONTEXT* ctx = scoped.get();
  gcm::CRYPTO_gcm128_setiv(ctx, &k.aes, nonce.data(), nonce.size());
  // Pieces must be non-empty and hold no zero, or the modulo fails or the loop never advances.
  // With {1, 15, 17}, 70 bytes go in as 1, 15, 17, 1, 15, 17, 1, 3; empty data makes no call.
  for (std::size_t at = 0, i = 0; at < ad.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], ad.size() - at);
    EXPECT_EQ(gcm::CRYPTO_gcm128_aad(ctx, ad.data() + at, n), 1);
    at += n;
  }
  Sealed out{Bytes(msg.size()), Bytes(16)};
  // The cycle restarts at the first piece size for the message.
  for (std::size_t at = 0, i = 0; at < msg.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], msg.size() - at);
    const int ok = ctr32 ? gcm::CRYPTO_gcm128_encrypt_ctr32(ctx, &k.aes, msg.data() + at, out.ct.data() + at, n, k.ctr)
                         : gcm::CRYPTO_gcm128_encrypt(ctx, &k.aes, msg.data() + at, out.ct.data() + at, n);
    EXPECT_EQ(ok, 1);
    at += n;
  }
  // Taken last, once all data is in, and at the full 16 bytes; callers wanting a shorter tag cut
  // it.
  gcm::CRYPTO_gcm128_tag(ctx, out.tag.data(), out.tag.size());
  return out;
}

}  // namespace kelvo::crypto::testing
