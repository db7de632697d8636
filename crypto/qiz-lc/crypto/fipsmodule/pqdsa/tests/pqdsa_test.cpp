// The parameter records, the method slots' length rules and the key
// object's raw setters.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/pqdsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/unreadable.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"
#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;

// Expected values for one parameter set. Only the last OID byte is kept, since that is the byte in
// which the three OIDs differ.
struct RecordCase {
  int nid;
  const char* comment;
  std::uint8_t oid_last;
  std::size_t public_key, private_key, signature;
};

// The sizes are written out as numbers instead of being taken from the library's constants, so a
// wrong constant there shows up as a mismatch.
const RecordCase kRecords[] = {
    {NID_MLDSA44, "MLDSA44", 0x11, 1312, 2560, 2420},
    {NID_MLDSA65, "MLDSA65", 0x12, 1952, 4032, 3309},
    {NID_MLDSA87, "MLDSA87", 0x13, 2592, 4896, 4627},
};

TEST(QizLcPqdsa, RecordsDescribeTheThreeSetsAndNothingElse) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.comment);
    const PQDSA* set = PQDSA_find_dsa_by_nid(c.nid);
    ASSERT_NE(set, nullptr);
    // A second lookup must return the same address, as callers may compare records by pointer.
    EXPECT_EQ(set, PQDSA_find_dsa_by_nid(c.nid));
    EXPECT_EQ(set->nid, c.nid);
    EXPECT_STREQ(set->comment, c.comment);
    ASSERT_EQ(set->oid_len, 9);
    EXPECT_EQ(set->oid[8], c.oid_last);
    EXPECT_EQ(set->public_key_len, c.public_key);
    EXPECT_EQ(set->private_key_len, c.private_key);
    EXPECT_EQ(set->signature_len, c.signature);
    EXPECT_EQ(set->keygen_seed_len, 32u);
    EXPECT_EQ(set->sign_seed_len, 32u);
    EXPECT_EQ(set->mu_len, 64u);
    ASSERT_NE(set->method, nullptr);
  }
  // Numbers that belong to none of the three sets must reach the default case and give null.
  EXPECT_EQ(PQDSA_find_dsa_by_nid(993), nullptr);
  EXPECT_EQ(PQDSA_find_dsa_by_nid(997), nullptr);
}

// Frees the key through the public function, so its buffers go with it when a test ends early.
struct KeyDeleter {
  void operator()(PQDSA_KEY* key) const { PQDSA_KEY_free(key); }
};
using Key = std::unique_ptr<PQDSA_KEY, KeyDeleter>;

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. The key
// comes back with zero-filled buffers and no real key in them.
Key new_key(int nid) {
  Key key(PQDSA_KEY_new());
  EXPECT_TRUE(key);
  EXPECT_EQ(PQDSA_KEY_init(key.get(), PQDSA_find_dsa_by_nid(nid)), 1);
  return key;
}

// The CBS only borrows the bytes, so the argument must be a variable that outlives it and not a
// temporary.
CBS view(const Bytes& bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  return cbs;
}

// Copies the bytes out, so the result remains valid after a setter frees the key's buffer. A null
// buffer gives an empty value, which then differs from any real key in a comparison.
Bytes public_key_of(const PQDSA_KEY* key) {
  return key->public_key == nullptr ? Bytes{} : Bytes(key->public_key, key->public_key + key->pqdsa->public_key_len);
}

Bytes private_key_of(const PQDSA_KEY* key) {
  return key->private_key == nullptr ? Bytes{}
                                     : Bytes(key->private_key, key->private_key + key->pqdsa->private_key_len);
}

// The key and its public key from a seed of one repeated byte.
Key key_from_seed(int nid, std::uint8_t byte) {
  Key key = new_key(nid);
  // Parentheses give 32 copies of the byte; braces would make a list of two values.
  const Bytes seed(32, byte);
  CBS cbs = view(seed);
  EXPECT_EQ(PQDSA_KEY_set_raw_keypair_from_seed(key.get(), &cbs), 1);
  return key;
}

// Checks library and reason together, then empties the queue so that the next check cannot pass on
// an old error.
void expect_error(int reason) {
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_EVP, reason));
  ERR_clear_error();
}

TEST(QizLcPqdsa, PublicKeysNeedTheExactLengthAndNothingMore) {
  Key key = new_key(NID_MLDSA44);
  // One byte either side of the 1312 that ML-DSA-44 needs.
  for (const std::size_t len : {1311u, 1313u}) {
    const Bytes wrong(len, 0xff);
    CBS cbs = view(wrong);
    EXPECT_EQ(PQDSA_KEY_set_raw_public_key(key.get(), &cbs), 0) << len;
    expect_error(EVP_R_INVALID_BUFFER_SIZE);
  }
  // A run of 0xff bytes is accepted because this setter judges only the length.
  const Bytes any(1312, 0xff);
  CBS cbs = view(any);
  EXPECT_EQ(PQDSA_KEY_set_raw_public_key(key.get(), &cbs), 1);
  EXPECT_EQ(public_key_of(key.get()), any);
}

TEST(QizLcPqdsa, AFailedPublicKeyCopyKeepsTheOldPublicKey) {
  Key key = key_from_seed(NID_MLDSA44, 1);
  const Bytes old_public_key = public_key_of(key.get());
  const Bytes replacement(1312, 0x42);
  CBS cbs = view(replacement);
  // Armed only after the key and the input are ready, so the first allocation to fail is the
  // setter's copy of the public key. The call with 0 then turns the failures off again before the
  // checks allocate.
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_EQ(PQDSA_KEY_set_raw_public_key(key.get(), &cbs), 0);
  qiz::lc::mem::fail_nth_allocation(0);
  // Whatever the failed allocation queued is dropped, so that it cannot reach a later check.
  ERR_clear_error();
  EXPECT_EQ(public_key_of(key.get()), old_public_key);
  // The refused call must leave the private key in place as well.
  EXPECT_NE(key->private_key, nullptr);
}

// Exports the private key of a seeded key, loads it into a fresh one and expects the same public
// key, which the setter has to derive by itself.
TEST(QizLcPqdsa, ExpandedPrivateKeysBringTheirPublicKeyAndNoSeed) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.comment);
    const Key source = key_from_seed(c.nid, 2);
    const Bytes private_key = private_key_of(source.get());
    Key key = new_key(c.nid);
    CBS cbs = view(private_key);
    ASSERT_EQ(PQDSA_KEY_set_raw_private_key(key.get(), &cbs), 1);
    EXPECT_EQ(public_key_of(key.get()), public_key_of(source.get()));
    // The fresh key had a zero-filled seed buffer from its initialisation, so null here shows that
    // the setter removed it.
    EXPECT_EQ(key->seed, nullptr);

    // A wrong tr is refused and the key keeps what it had.
    Bytes altered = private_key;
    // An ML-DSA private key starts with two 32-byte fields, so byte 64 is the first of tr.
    // Flipping one bit keeps the length valid and leaves only the consistency check to refuse it.
    altered[64] ^= 1;
    cbs = view(altered);
    EXPECT_EQ(PQDSA_KEY_set_raw_private_key(key.get(), &cbs), 0);
    expect_error(EVP_R_DECODE_ERROR);
    EXPECT_EQ(private_key_of(key.get()), private_key);

    // One byte short is stopped by the length check, hence a different error than for the altered
    // key.
    const Bytes short_key(private_key.begin(), private_key.end() - 1);
    cbs = view(short_key);
    EXPECT_EQ(PQDSA_KEY_set_raw_private_key(key.get(), &cbs), 0);
    expect_error(EVP_R_INVALID_BUFFER_SIZE);
  }
}

TEST(QizLcPqdsa, SeedAndKeyMustShareTheirPublicKey) {
  const Key matching = key_from_seed(NID_MLDSA65, 3);
  const Key other = key_from_seed(NID_MLDSA65, 4);
  const Bytes seed(32, 3);
  const Bytes private_key = private_key_of(matching.get());

  // The key starts with a third seed, so the comparison after the refusal can tell an untouched
  // key from one that took either input.
  Key key = key_from_seed(NID_MLDSA65, 5);
  const Bytes before = private_key_of(key.get());
  const Bytes other_private_key = private_key_of(other.get());
  CBS seed_cbs = view(seed);
  CBS key_cbs = view(other_private_key);
  // The seed of 3s and the private key from seed 4 are each valid alone, so only the comparison of
  // their public keys can fail.
  EXPECT_EQ(PQDSA_KEY_set_raw_keypair_from_seed_and_key(key.get(), &seed_cbs, &key_cbs), 0);
  expect_error(EVP_R_DECODE_ERROR);
  EXPECT_EQ(private_key_of(key.get()), before);

  seed_cbs = view(seed);
  key_cbs = view(private_key);
  // With the matching private key the same seed is accepted, and all three parts replace those of
  // seed 5.
  ASSERT_EQ(PQDSA_KEY_set_raw_keypair_from_seed_and_key(key.get(), &seed_cbs, &key_cbs), 1);
  EXPECT_EQ(public_key_of(key.get()), public_key_of(matching.get()));
  EXPECT_EQ(private_key_of(key.get()), private_key);
  EXPECT_EQ(Bytes(key->seed, key->seed + 32), seed);

  // The private key is valid here, so the error can come only from the 31-byte seed.
  const Bytes short_seed(31, 3);
  seed_cbs = view(short_seed);
  key_cbs = view(private_key);
  EXPECT_EQ(PQDSA_KEY_set_raw_keypair_from_seed_and_key(key.get(), &seed_cbs, &key_cbs), 0);
  expect_error(EVP_R_INVALID_BUFFER_SIZE);
}

TEST(QizLcPqdsa, SlotsSignAndVerifyWithContextsOrMuOfTheExactLength) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.comment);
    const Key key = key_from_seed(c.nid, 6);
    const PQDSA_METHOD* method = key->pqdsa->method;
    const Bytes message = {'h', 'i'};
    const Bytes context = {'c'};
    // One byte longer than a signature, so the pointer still covers the buffer when the length
    // passed to verification is one too many.
    Bytes signature(c.signature + 1, 0xaa);
    // 99 is neither 0 nor a signature length, so a correct value afterwards proves that the slot
    // wrote it.
    std::size_t len = 99;
    ASSERT_EQ(method->sign_with_context(key->private_key, signature.data(), &len, message.data(), message.size(),
                                        context.data(), context.size()),
              1);
    EXPECT_EQ(len, c.signature);
    EXPECT_EQ(method->verify_with_context(key->public_key, signature.data(), c.signature, message.data(),
                                          message.size(), context.data(), context.size()),
              1);
    for (const std::size_t wrong : {c.signature - 1, c.signature + 1}) {
      EXPECT_EQ(method->verify_with_context(key->public_key, signature.data(), wrong, message.data(), message.size(),
                                            context.data(), context.size()),
                0);
    }
    // ML-DSA contexts hold at most 255 bytes, so 256 is the shortest one to be refused.
    const Bytes long_context(256, 'c');
    EXPECT_EQ(method->sign_with_context(key->private_key, signature.data(), &len, message.data(), message.size(),
                                        long_context.data(), long_context.size()),
              0);
    EXPECT_EQ(len, 0u);
    // The buffer still held the valid signature from above, so zeros show that a refused signing
    // overwrites it and leaves no stale signature behind.
    EXPECT_EQ(Bytes(signature.begin(), signature.begin() + c.signature), Bytes(c.signature, 0));

    const Bytes mu(64, 0x17);
    // Reset so that the 0 expected below has to come from sign_external_mu and not from the failed
    // call before it.
    len = 99;
    // 63 bytes is one short of a mu, and the slot must report length 0 as well as failure.
    EXPECT_EQ(method->sign_external_mu(key->private_key, signature.data(), &len, mu.data(), 63), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(method->sign_external_mu(key->private_key, signature.data(), &len, mu.data(), mu.size()), 1);
    EXPECT_EQ(len, c.signature);
    EXPECT_EQ(method->verify_external_mu(key->public_key, signature.data(), c.signature, mu.data(), mu.size()), 1);
    EXPECT_EQ(method->verify_external_mu(key->public_key, signature.data(), c.signature - 1, mu.data(), mu.size()), 0);
    // The signature is the valid one just made, so the short mu is the sole reason for refusal.
    EXPECT_EQ(method->verify_external_mu(key->public_key, signature.data(), c.signature, mu.data(), 63), 0);
  }
}

// The seed is random, so no fixed keys can be expected. Instead the returned seed is run through
// generate_from_seed, which must reproduce both keys byte for byte.
TEST(QizLcPqdsa, GenerateReturnsTheSeedItUsed) {
  const PQDSA* set = PQDSA_find_dsa_by_nid(NID_MLDSA87);
  Bytes public_key(set->public_key_len), private_key(set->private_key_len), seed(32);
  ASSERT_EQ(set->method->generate(public_key.data(), private_key.data(), seed.data()), 1);
  Bytes again_public(set->public_key_len), again_private(set->private_key_len);
  ASSERT_EQ(set->method->generate_from_seed(again_public.data(), again_private.data(), seed.data()), 1);
  EXPECT_EQ(again_public, public_key);
  EXPECT_EQ(again_private, private_key);
}

// A signature one byte short or long is refused before any input is read,
// so before anything is hashed.
TEST(QizLcPqdsa, WrongSignatureLengthsAreRefusedBeforeAnyInputIsRead) {
  // Every pointer passed below leads to memory that cannot be read, so a slot that touched an
  // input before checking the length would crash the test.
  const mldsa_test::Unreadable unreadable;
  const std::uint8_t* nothing = unreadable.bytes();
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.comment);
    const PQDSA_METHOD* method = PQDSA_find_dsa_by_nid(c.nid)->method;
    for (const std::size_t wrong : {c.signature - 1, c.signature + 1}) {
      // The message, context and mu lengths are acceptable ones, which leaves the signature length
      // as the only ground for the 0.
      EXPECT_EQ(method->verify_with_context(nothing, nothing, wrong, nothing, 5, nothing, 1), 0) << wrong;
      EXPECT_EQ(method->verify_external_mu(nothing, nothing, wrong, nothing, 64), 0) << wrong;
    }
  }
}

}  // namespace
