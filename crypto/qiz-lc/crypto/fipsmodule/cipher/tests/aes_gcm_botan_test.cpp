// AES-GCM against Botan's GCM(t) (128-, 192- and 256-bit keys, tags of 8
// and 12 to 16 bytes, nonces of 1 to 64 bytes): sealing in place and out of
// place, opening, and the engine with the additional data fed in pieces of
// 1, 15 and 17.
#include <random>
#include <string>

#include <botan/aead.h>
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/gcm_helpers.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::aes_gcm_for_key;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::concat;
using kelvo::crypto::testing::Keyed;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedAead;
using kelvo::crypto::testing::seal_in_pieces;

// One run of the test. The struct is filled by position in cases(), so reordering fields of the
// same type would still compile and silently swap their values.
struct Case {
  std::size_t key_len;
  std::size_t tag_len;
  std::size_t nonce_len;
  std::size_t ad_len;
  // Piece size handed to seal_in_pieces, which cuts the message by it as well as the additional
  // data.
  std::size_t ad_piece;
  std::size_t msg_len;
  bool in_place;
};

// Builds 136 cases: 64 that walk the nonce length, then 12 * 3 * 2 = 72 that cross message length,
// key length and in-place use.
std::vector<Case> cases() {
  constexpr std::size_t kMessageLengths[] = {0, 1, 15, 16, 17, 255, 256, 257, 3071, 3072, 3073, 16400};
  constexpr std::size_t kKeyLengths[] = {16, 24, 32};
  constexpr std::size_t kAdPieces[] = {1, 15, 17};
  constexpr std::size_t kTagLengths[] = {8, 12, 13, 14, 15, 16};  // what GCM(t) takes
  std::vector<Case> out;
  // Indices come from remainders, so nonce_len 64 gives a 24-byte key, 15-byte tag, 24 bytes of
  // additional data in pieces of 15, and a 17-byte message in place. Because 2, 3 and 6 divide 12,
  // each message length here meets only one key length, tag length and placement; the second loop
  // supplies the other combinations of key and placement.
  for (std::size_t nonce_len = 1; nonce_len <= 64; ++nonce_len) {
    out.push_back({kKeyLengths[nonce_len % 3], kTagLengths[nonce_len % 6], nonce_len, nonce_len % 40, kAdPieces[nonce_len % 3],
                   kMessageLengths[nonce_len % std::size(kMessageLengths)], nonce_len % 2 == 0});
  }
  for (std::size_t msg_len : kMessageLengths) {
    for (std::size_t key_len : kKeyLengths) {
      for (bool in_place : {false, true}) {
        out.push_back({key_len, 16, 12, 33, kAdPieces[msg_len % 3], msg_len, in_place});
      }
    }
  }
  return out;
}

TEST(QizLcAesGcmBotan, SealOpenAndEngineAgree) {
  std::mt19937_64 rng(2719);
  for (const Case& c : cases()) {
    SCOPED_TRACE("key " + std::to_string(c.key_len) + " tag " + std::to_string(c.tag_len) + " nonce " +
                 std::to_string(c.nonce_len) + " ad " + std::to_string(c.ad_len) + "/" + std::to_string(c.ad_piece) +
                 " msg " + std::to_string(c.msg_len) + (c.in_place ? " in place" : ""));
    const Bytes key = random_bytes(rng, c.key_len);
    const Bytes nonce = random_bytes(rng, c.nonce_len);
    const Bytes ad = random_bytes(rng, c.ad_len);
    const Bytes msg = random_bytes(rng, c.msg_len);

    // The name carries the key size in bits and the tag size in bytes, for example
    // "AES-256/GCM(16)" for a 32-byte key.
    const auto peer = Botan::AEAD_Mode::create_or_throw(
        "AES-" + std::to_string(8 * c.key_len) + "/GCM(" + std::to_string(c.tag_len) + ")", Botan::ENCRYPTION);
    peer->set_key(key.data(), key.size());
    peer->set_associated_data(ad.data(), ad.size());
    peer->start(nonce.data(), nonce.size());
    // Botan's finish encrypts the buffer in place and appends the tag, which gives the same
    // ciphertext-then-tag layout that EVP_AEAD_CTX_seal writes.
    Botan::secure_vector<std::uint8_t> buffer(msg.begin(), msg.end());
    peer->finish(buffer);
    const Bytes expected(buffer.begin(), buffer.end());

    ScopedAead aead;
    ASSERT_TRUE(aead.init(aes_gcm_for_key(c.key_len), key, c.tag_len));
    Bytes out(msg.size() + c.tag_len);
    // The copy must come before sealing, since out is itself the input when in_place is set;
    // otherwise the seal simply overwrites it.
    std::copy(msg.begin(), msg.end(), out.begin());
    const std::uint8_t* in = c.in_place ? out.data() : msg.data();
    std::size_t out_len = 0;
    ASSERT_EQ(EVP_AEAD_CTX_seal(aead.get(), out.data(), &out_len, out.size(), nonce.data(), nonce.size(), in,
                                msg.size(), ad.data(), ad.size()),
              1);
    EXPECT_EQ(out, expected);
    Bytes opened(out.size());
    const std::uint8_t* sealed = c.in_place ? opened.data() : out.data();
    std::copy(out.begin(), out.end(), opened.begin());
    ASSERT_EQ(EVP_AEAD_CTX_open(aead.get(), opened.data(), &out_len, opened.size(), nonce.data(), nonce.size(), sealed,
                                out.size(), ad.data(), ad.size()),
              1);
    // The buffer was sized for ciphertext and tag, so it is cut to the plaintext length before
    // comparing.
    opened.resize(out_len);
    EXPECT_EQ(opened, msg);

    // The engine helper yields a full 16-byte tag, and a shorter GCM tag is its prefix: for
    // tag_len 8 only the first 8 bytes are compared.
    const auto pieces = seal_in_pieces(Keyed(key), nonce, ad, msg, {c.ad_piece});
    EXPECT_EQ(concat(pieces.ct, Bytes(pieces.tag.begin(), pieces.tag.begin() + static_cast<long>(c.tag_len))),
              expected);
  }
}

}  // namespace
