// Every digest fed in two pieces at every split point equals one call; a
// copy taken mid-message continues on its own; extendable output of any
// length is a prefix of longer output.
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/tests/digest_testing.hpp"
#include "crypto/testing/random.hpp"

namespace qiz::lc::digest_testing {
namespace {

using kelvo::crypto::testing::random_bytes;

// Holds getters instead of records, so the table itself is constant and each test fetches the
// record as it goes.
const EVP_MD* (*const kAll[])() = {
    EVP_md4,      EVP_md5,      EVP_ripemd160,  EVP_sha1,       EVP_sha224,     EVP_sha256,
    EVP_sha384,   EVP_sha512,   EVP_sha512_224, EVP_sha512_256, EVP_sha3_224,   EVP_sha3_256,
    EVP_sha3_384, EVP_sha3_512, EVP_shake128,   EVP_shake256,   EVP_keccak_256, EVP_md5_sha1,
};

// Longer than the 168-byte block of SHAKE128 and the 136-byte one of SHAKE256, so the output needs
// more than one block. Fixed digests ignore it.
constexpr std::size_t kXofLength = 200;

TEST(QizLcDigestPieces, EverySplitPointEqualsOneCall) {
  std::mt19937_64 rng(23);
  for (const auto getter : kAll) {
    const EVP_MD* md = getter();
    SCOPED_TRACE(EVP_MD_type(md));
    // 63, 64 and 65 lie around the 64-byte block, and 1000 spans several blocks of every digest in
    // the table.
    for (const std::size_t len : {0u, 1u, 63u, 64u, 65u, 1000u}) {
      const Bytes message = random_bytes(rng, len);
      const Bytes expected = one_shot(md, message, kXofLength);
      // Runs through len itself: cut 0 makes the first piece empty and cut len the last, so an
      // empty update must change nothing.
      for (std::size_t cut = 0; cut <= len; ++cut) {
        ASSERT_EQ(in_pieces(md, message, {cut}, kXofLength), expected) << "length " << len << ", cut at " << cut;
      }
    }
  }
}

// No block size in the table divides 300, so the copy is taken with a partial block buffered: 44
// bytes are left over with 64-byte blocks, 12 with 144-byte ones.
TEST(QizLcDigestPieces, CopyContinuesFromWhereItWasTaken) {
  std::mt19937_64 rng(29);
  const Bytes prefix = random_bytes(rng, 300);
  const Bytes tail_a = random_bytes(rng, 77);
  const Bytes tail_b = random_bytes(rng, 200);
  for (const auto getter : kAll) {
    const EVP_MD* md = getter();
    SCOPED_TRACE(EVP_MD_type(md));
    Context source;
    ASSERT_EQ(EVP_DigestInit_ex(source.get(), md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(source.get(), prefix.data(), prefix.size()), 1);
    Context copy;
    ASSERT_EQ(EVP_MD_CTX_copy(copy.get(), source.get()), 1);
    // The source moves on before the copy does, with a tail of other bytes and another length.
    // State shared between the two would spoil at least one digest.
    ASSERT_EQ(EVP_DigestUpdate(source.get(), tail_a.data(), tail_a.size()), 1);
    ASSERT_EQ(EVP_DigestUpdate(copy.get(), tail_b.data(), tail_b.size()), 1);
    Bytes message_a = prefix;
    message_a.insert(message_a.end(), tail_a.begin(), tail_a.end());
    Bytes message_b = prefix;
    message_b.insert(message_b.end(), tail_b.begin(), tail_b.end());
    // The copy is finished while the source is still open, so the next line also shows that
    // finishing one leaves the other intact.
    EXPECT_EQ(finish(copy.get(), kXofLength), one_shot(md, message_b, kXofLength));
    EXPECT_EQ(finish(source.get(), kXofLength), one_shot(md, message_a, kXofLength));
  }
}

TEST(QizLcDigestPieces, ExtendableOutputLengthsArePrefixesOfOneStream) {
  std::mt19937_64 rng(31);
  const Bytes message = random_bytes(rng, 50);
  for (const auto getter : {EVP_shake128, EVP_shake256}) {
    const EVP_MD* md = getter();
    const Bytes longest = one_shot(md, message, 1000);
    // The lengths lie on both sides of the block sizes 136 and 168 and on 336, two full blocks of
    // SHAKE128; 0 must give an empty output.
    for (const std::size_t len : {0u, 1u, 31u, 135u, 136u, 137u, 167u, 168u, 169u, 336u, 999u}) {
      const Bytes out = one_shot(md, message, len);
      EXPECT_EQ(out, Bytes(longest.begin(), longest.begin() + len)) << EVP_MD_type(md) << ", " << len;
    }
  }
}

}  // namespace
}  // namespace qiz::lc::digest_testing
