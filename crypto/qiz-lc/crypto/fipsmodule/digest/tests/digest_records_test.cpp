// The method records' values and the lookup of records by name.
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/internal.hpp"

namespace {

// The expected values of one method record. A row's md_size of 0 goes with the XOF flag, as such a
// function has no fixed output length.
struct Record {
  const char* name;
  const EVP_MD* (*md)();
  int type;
  size_t md_size;
  uint32_t flags;
  size_t block_size;
  unsigned ctx_size;
};

// State sizes: MD4 and MD5 92, SHA-1 and RIPEMD-160 96, SHA-256 112, SHA-512
// 216, the Keccak context 400, MD5+SHA-1 188.
const Record kRecords[] = {
    {"MD4", EVP_md4, 257, 16, 0, 64, 92},
    {"MD5", EVP_md5, 4, 16, 0, 64, 92},
    {"RIPEMD160", EVP_ripemd160, 117, 20, 0, 64, 96},
    {"SHA1", EVP_sha1, 64, 20, 0, 64, 96},
    {"SHA224", EVP_sha224, 675, 28, 0, 64, 112},
    {"SHA256", EVP_sha256, 672, 32, 0, 64, 112},
    {"SHA384", EVP_sha384, 673, 48, 0, 128, 216},
    {"SHA512", EVP_sha512, 674, 64, 0, 128, 216},
    {"SHA512-224", EVP_sha512_224, 978, 28, 0, 128, 216},
    {"SHA512-256", EVP_sha512_256, 962, 32, 0, 128, 216},
    {"SHA3-224", EVP_sha3_224, 965, 28, 0, 144, 400},
    {"SHA3-256", EVP_sha3_256, 966, 32, 0, 136, 400},
    {"SHA3-384", EVP_sha3_384, 967, 48, 0, 104, 400},
    {"SHA3-512", EVP_sha3_512, 968, 64, 0, 72, 400},
    {"SHAKE128", EVP_shake128, 979, 0, EVP_MD_FLAG_XOF, 168, 400},
    {"SHAKE256", EVP_shake256, 980, 0, EVP_MD_FLAG_XOF, 136, 400},
    {"KECCAK-256", EVP_keccak_256, 0, 32, 2, 136, 400},
    {"MD5-SHA1", EVP_md5_sha1, 114, 36, 0, 64, 188},
};

// Public values are read through the accessors, while the context size and the function pointers
// come straight from the struct in the internal header.
TEST(QizLcDigestRecords, ValuesTable) {
  for (const Record& r : kRecords) {
    SCOPED_TRACE(r.name);
    const EVP_MD* md = r.md();
    ASSERT_NE(md, nullptr);
    // Asking twice must give the same pointer. The lookup test relies on this, as it compares
    // records by address.
    EXPECT_EQ(r.md(), md) << "one static record";
    EXPECT_EQ(EVP_MD_type(md), r.type);
    EXPECT_EQ(EVP_MD_size(md), r.md_size);
    EXPECT_EQ(EVP_MD_flags(md), r.flags);
    EXPECT_EQ(EVP_MD_block_size(md), r.block_size);
    EXPECT_EQ(md->ctx_size, r.ctx_size);
    const bool xof = (r.flags & EVP_MD_FLAG_XOF) != 0;
    // A record has either final or the pair finalXOF and squeezeXOF, never a mix, and the flag has
    // to agree with which one it is.
    EXPECT_EQ(md->final == nullptr, xof);
    EXPECT_EQ(md->finalXOF != nullptr, xof);
    EXPECT_EQ(md->squeezeXOF != nullptr, xof);
    EXPECT_LE(EVP_MD_size(md), size_t{EVP_MAX_MD_SIZE});
    // The limit is checked for fixed-length digests only. Their largest block in the table is 144
    // bytes, while SHAKE128 has 168.
    if (!xof) {
      EXPECT_LE(EVP_MD_block_size(md), size_t{EVP_MAX_MD_BLOCK_SIZE});
    }
  }
}

// Covers short names, long names and signature algorithm names. The latter resolve to the digest
// they use, so "RSA-SHA256" and "SHA256" must give the same record.
TEST(QizLcDigestRecords, LookupByNameTable) {
  struct Lookup {
    const char* name;
    const EVP_MD* (*md)();  // null: not found
  };
  const Lookup lookups[] = {
      {"MD4", EVP_md4},
      {"md4", EVP_md4},
      {"md5", EVP_md5},
      {"RIPEMD160", EVP_ripemd160},
      {"sha1", EVP_sha1},
      {"SHA224", EVP_sha224},
      {"sha256", EVP_sha256},
      {"SHA256", EVP_sha256},
      {"sha384", EVP_sha384},
      {"SHA512", EVP_sha512},
      {"SHA512-224", EVP_sha512_224},
      {"sha512-256", EVP_sha512_256},
      {"SHA3-224", EVP_sha3_224},
      {"sha3-256", EVP_sha3_256},
      {"SHA3-384", EVP_sha3_384},
      {"sha3-512", EVP_sha3_512},
      {"SHAKE128", EVP_shake128},
      {"shake256", EVP_shake256},
      {"KECCAK-256", EVP_keccak_256},
      {"keccak-256", EVP_keccak_256},
      {"MD5-SHA1", EVP_md5_sha1},
      {"DSA-SHA", EVP_sha1},
      {"dsaWithSHA1", EVP_sha1},
      {"ecdsa-with-SHA1", EVP_sha1},
      {"RSA-MD5", EVP_md5},
      {"md5WithRSAEncryption", EVP_md5},
      {"RSA-SHA224", EVP_sha224},
      {"RSA-SHA256", EVP_sha256},
      {"sha256WithRSAEncryption", EVP_sha256},
      {"RSA-SHA384", EVP_sha384},
      {"sha512WithRSAEncryption", EVP_sha512},
      // Case, punctuation and other spellings must match exactly.
      {"Sha256", nullptr},
      {"SHA-256", nullptr},
      {"sha512/256", nullptr},
      {"Keccak-256", nullptr},
      {"ECDSA-WITH-SHA1", nullptr},
      {"sha256 ", nullptr},
      {"", nullptr},
  };
  // Empties the queue first, so that an error found at the end can only come from the lookups.
  ERR_clear_error();
  for (const Lookup& l : lookups) {
    // The row's getter is called only when there is one; a row without it expects a null result.
    // The quotes in the message make a trailing space or an empty name visible.
    EXPECT_EQ(EVP_get_digestbyname(l.name), l.md == nullptr ? nullptr : l.md()) << '"' << l.name << '"';
  }
  EXPECT_EQ(EVP_get_digestbyname(nullptr), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u) << "an unknown name queues nothing";
}

}  // namespace
