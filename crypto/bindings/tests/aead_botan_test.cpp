// A TLS 1.3-shaped record sealed by the bindings, opened by Botan: nonce
// from the IV and the sequence number, the 5-byte record header as
// additional data, the content type as the last plaintext byte.
#include <random>
#include <string>

#include <botan/aead.h>
#include <gtest/gtest.h>

#include "crypto/bindings/aead.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::bindings::AeadKey;
using kelvo::crypto::bindings::AeadNonce;
using kelvo::crypto::bindings::kAeadAes128Gcm;
using kelvo::crypto::bindings::kAeadChaCha20Poly1305;
using kelvo::crypto::bindings::SecretBytes;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;

// The bindings seal in place behind the header, and Botan, given the same key, nonce and header,
// must return the exact inner plaintext.
TEST(QizLcBindingsAeadBotan, BotanOpensTls13Records) {
  struct Case {
    const kelvo::crypto::bindings::AeadAlgorithm* algorithm;
    const char* peer;
  };
  std::mt19937_64 rng(1303);
  for (const Case c : {Case{&kAeadAes128Gcm, "AES-128/GCM"}, Case{&kAeadChaCha20Poly1305, "ChaCha20Poly1305"}}) {
    SCOPED_TRACE(c.peer);
    const Bytes key_bytes = random_bytes(rng, c.algorithm->key_len);
    const Bytes iv = random_bytes(rng, 12);
    const auto key = AeadKey::create(*c.algorithm, key_bytes);
    ASSERT_TRUE(key.has_value());
    for (std::uint64_t sequence : {0, 1, 2}) {
      Bytes inner = random_bytes(rng, 40 + sequence);
      inner.push_back(23);  // application data
      // Counts the 16-byte tag before it exists, because the header is authenticated and must be
      // final when sealing starts. For sequence 0, inner is 41 bytes, so the length is 57 and the
      // header ends in 0, 57.
      const auto record_len = static_cast<std::uint16_t>(inner.size() + 16);
      const Bytes header = {23, 3, 3, static_cast<std::uint8_t>(record_len >> 8),
                            static_cast<std::uint8_t>(record_len)};
      AeadNonce nonce{};
      std::copy(iv.begin(), iv.end(), nonce.begin());
      // The lowest byte of the sequence goes into nonce[11] and the highest into nonce[4], so the
      // first four IV bytes never change.
      for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
      const AeadNonce peer_nonce = nonce;

      SecretBytes record(header);
      record.append(inner);
      ASSERT_TRUE(key->seal_append_tag(nonce, header, record, header.size()).has_value());

      auto peer = Botan::AEAD_Mode::create_or_throw(c.peer, Botan::DECRYPTION);
      peer->set_key(key_bytes.data(), key_bytes.size());
      // Botan wants the key first, then the associated data, then the nonce through start.
      peer->set_associated_data(header.data(), header.size());
      peer->start(peer_nonce.data(), peer_nonce.size());
      // Skips the 5 header bytes but keeps the tag, which finish checks and strips, throwing on a
      // mismatch.
      Botan::secure_vector<std::uint8_t> body(record.bytes().begin() + 5, record.bytes().end());
      ASSERT_NO_THROW(peer->finish(body));
      EXPECT_EQ(Bytes(body.begin(), body.end()), inner);
    }
  }
}

}  // namespace
