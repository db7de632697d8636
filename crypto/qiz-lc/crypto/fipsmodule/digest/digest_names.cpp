// Lookup of a digest record by name: the digests' own names and the names of
// the signature algorithms that use them, as key-operation controls give them.
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/internal.hpp"

namespace {

struct Name {
  const EVP_MD* (*getter)();
  const char* short_name;
  const char* long_name;  // may be null
};

// Searched in order; the first row with either name matching wins.
constexpr Name kNames[] = {
    {EVP_md4, "MD4", "md4"},
    {EVP_md5, "MD5", "md5"},
    {EVP_ripemd160, "RIPEMD160", "ripemd160"},
    {EVP_sha1, "SHA1", "sha1"},
    {EVP_sha224, "SHA224", "sha224"},
    {EVP_sha256, "SHA256", "sha256"},
    {EVP_sha384, "SHA384", "sha384"},
    {EVP_sha512, "SHA512", "sha512"},
    {EVP_sha512_224, "SHA512-224", "sha512-224"},
    {EVP_sha512_256, "SHA512-256", "sha512-256"},
    {EVP_sha3_224, "SHA3-224", "sha3-224"},
    {EVP_sha3_256, "SHA3-256", "sha3-256"},
    {EVP_sha3_384, "SHA3-384", "sha3-384"},
    {EVP_sha3_512, "SHA3-512", "sha3-512"},
    {EVP_shake128, "SHAKE128", "shake128"},
    {EVP_shake256, "SHAKE256", "shake256"},
    {EVP_keccak_256, "KECCAK-256", "keccak-256"},
    {EVP_md5_sha1, "MD5-SHA1", "md5-sha1"},
    {EVP_sha1, "DSA-SHA", "dsaWithSHA"},
    {EVP_sha1, "DSA-SHA1", "dsaWithSHA1"},
    {EVP_sha1, "ecdsa-with-SHA1", nullptr},
    {EVP_md5, "RSA-MD5", "md5WithRSAEncryption"},
    {EVP_sha1, "RSA-SHA1", "sha1WithRSAEncryption"},
    {EVP_sha224, "RSA-SHA224", "sha224WithRSAEncryption"},
    {EVP_sha256, "RSA-SHA256", "sha256WithRSAEncryption"},
    {EVP_sha384, "RSA-SHA384", "sha384WithRSAEncryption"},
    {EVP_sha512, "RSA-SHA512", "sha512WithRSAEncryption"},
};

bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

const EVP_MD* EVP_get_digestbyname(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const Name& row : kNames) {
    if (same(row.short_name, name) || same(row.long_name, name)) {
      return row.getter();
    }
  }
  return nullptr;
}
