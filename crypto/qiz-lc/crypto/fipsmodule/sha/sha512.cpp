// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (FIPS 180-4): one state and
// one compression function; the variants differ in initial value and output
// length only.
#include <algorithm>
#include <iterator>

#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"

namespace {

// Implements the four 64-bit SHA-2 variants on one SHA512_CTX. A variant record gives init its
// starting words and digest length; from then on the variants share the update, the block
// dispatcher and one final routine that writes as many bytes as md_len says. Import restores a
// chaining value and sets md_len again, while the one-shot functions run the whole sequence on a
// stack context and wipe it.
struct Sha512Variant {
  uint64_t h[8];
  uint32_t md_len;
};

constexpr Sha512Variant kSha384Variant = {
    {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939, 0x67332667ffc00b31,
     0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4},
    SHA384_DIGEST_LENGTH};
constexpr Sha512Variant kSha512Variant = {
    {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1, 0x510e527fade682d1,
     0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179},
    SHA512_DIGEST_LENGTH};
// The truncated variants have their own starting words, so their digests are not prefixes of the
// SHA-512 digest of the same input.
constexpr Sha512Variant kSha512_224Variant = {
    {0x8c3d37c819544da2, 0x73e1996689dcd4d6, 0x1dfab7ae32ff9c82, 0x679dd514582f9fcf, 0x0f6d2b697bd44da8,
     0x77e36f7304c48942, 0x3f9d85a86a1d36c8, 0x1112e6ad91d692a1},
    SHA512_224_DIGEST_LENGTH};
constexpr Sha512Variant kSha512_256Variant = {
    {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd, 0x96283ee2a88effe3,
     0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2},
    SHA512_256_DIGEST_LENGTH};

// Leaves p alone: only num says which of its bytes mean anything.
int init(SHA512_CTX* sha, const Sha512Variant& variant) {
  std::copy(std::begin(variant.h), std::end(variant.h), sha->h);
  sha->Nl = 0;
  sha->Nh = 0;
  sha->num = 0;
  sha->md_len = variant.md_len;
  return 1;
}

int init_from_state(SHA512_CTX* sha, const Sha512Variant& variant, const uint8_t* h, uint64_t n) {
  if (!qiz::lc::md::import_state(*sha, h, n, SHA512_CBLOCK)) {
    return 0;
  }
  // The imported chaining value does not tell the variants apart, so the digest length comes from
  // the function the caller chose.
  sha->md_len = variant.md_len;
  return 1;
}

}  // namespace

namespace qiz::lc::sha {

void sha512_block_data_order(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks) {
#if defined(__aarch64__)
  // Checked on each call, because the SHA-512 instructions are a separate optional feature and
  // executing them without support would trap.
  if ((OPENSSL_armcap & cpucap::kSha512) != 0) {
    sha512_block_data_order_hw(state, data, blocks);
    return;
  }
#endif
  sha512_block_data_order_nohw(state, data, blocks);
}

// Pads and compresses the last input, then writes the first md_len bytes of the state in
// big-endian order. The caller must provide room for md_len bytes, since no output size is passed
// in.
int sha512_final_impl(std::uint8_t* out, SHA512_CTX* sha) {
  md::finish<md::LengthOrder::kBigEndian>(
      sha->Nl, sha->Nh, sha->p, sha->num,
      [sha](const std::uint8_t* data, std::size_t count) { sha512_block_data_order(sha->h, data, count); });
  // This test follows the padding, so a call with null out returns 0 but has still finished the
  // context, which cannot then take more input for the same message.
  if (out == nullptr) {
    return 0;
  }
  const std::uint32_t md_len = sha->md_len;
  // The loop below writes whole 8-byte words, which covers 32, 48 and 64 bytes; 28 is the one
  // length with a 4-byte remainder.
  QIZ_LC_ASSERT(md_len % 8 == 0 || md_len == SHA512_224_DIGEST_LENGTH);
  // For 28 bytes the loop runs 28 / 8 = 3 times and fills bytes 0 to 23.
  for (std::uint32_t i = 0; i < md_len / 8; ++i) {
    store_be(out + 8 * i, sha->h[i]);
  }
  if (md_len == SHA512_224_DIGEST_LENGTH) {
    // The high half of H3 completes the 28 bytes.
    store_be(out + 24, static_cast<std::uint32_t>(sha->h[3] >> 32));
  }
  return 1;
}

}  // namespace qiz::lc::sha

using qiz::lc::sha::sha512_final_impl;

int SHA384_Init(SHA512_CTX* sha) { return init(sha, kSha384Variant); }
int SHA512_Init(SHA512_CTX* sha) { return init(sha, kSha512Variant); }
int SHA512_224_Init(SHA512_CTX* sha) { return init(sha, kSha512_224Variant); }
int SHA512_256_Init(SHA512_CTX* sha) { return init(sha, kSha512_256Variant); }

// Serves all the variants, as nothing here depends on md_len.
int SHA512_Update(SHA512_CTX* sha, const void* data, size_t len) {
  qiz::lc::md::update(sha->Nl, sha->Nh, sha->p, sha->num, data, len, [sha](const uint8_t* blocks, size_t count) {
    qiz::lc::sha::sha512_block_data_order(sha->h, blocks, count);
  });
  return 1;
}

int SHA384_Update(SHA512_CTX* sha, const void* data, size_t len) { return SHA512_Update(sha, data, len); }
int SHA512_224_Update(SHA512_CTX* sha, const void* data, size_t len) { return SHA512_Update(sha, data, len); }
int SHA512_256_Update(SHA512_CTX* sha, const void* data, size_t len) { return SHA512_Update(sha, data, len); }

// Unlike the other finals, this one does not compare md_len with its own length: the number of
// bytes written is the one set by init, for example 48 after SHA384_Init.
int SHA512_Final(uint8_t out[SHA512_DIGEST_LENGTH], SHA512_CTX* sha) { return sha512_final_impl(out, sha); }

int SHA384_Final(uint8_t out[SHA384_DIGEST_LENGTH], SHA512_CTX* sha) {
  // The output array has 48 bytes, while a context from SHA512_Init would make the shared routine
  // write 64.
  QIZ_LC_ASSERT(sha->md_len == SHA384_DIGEST_LENGTH);
  return sha512_final_impl(out, sha);
}

int SHA512_224_Final(uint8_t out[SHA512_224_DIGEST_LENGTH], SHA512_CTX* sha) {
  // Only md_len = 28 takes the half-word path that ends exactly at the end of this output.
  QIZ_LC_ASSERT(sha->md_len == SHA512_224_DIGEST_LENGTH);
  return sha512_final_impl(out, sha);
}

int SHA512_256_Final(uint8_t out[SHA512_256_DIGEST_LENGTH], SHA512_CTX* sha) {
  QIZ_LC_ASSERT(sha->md_len == SHA512_256_DIGEST_LENGTH);
  return sha512_final_impl(out, sha);
}

int SHA384_Init_from_state(SHA512_CTX* sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n) {
  // The input is the full 64-byte chaining value, not a 48-byte digest, which lacks the last two
  // state words.
  return init_from_state(sha, kSha384Variant, h, n);
}
int SHA512_Init_from_state(SHA512_CTX* sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n) {
  return init_from_state(sha, kSha512Variant, h, n);
}
int SHA512_224_Init_from_state(SHA512_CTX* sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n) {
  return init_from_state(sha, kSha512_224Variant, h, n);
}
int SHA512_256_Init_from_state(SHA512_CTX* sha, const uint8_t h[SHA512_CHAINING_LENGTH], uint64_t n) {
  return init_from_state(sha, kSha512_256Variant, h, n);
}

// Exports the chaining value and a count without the digest length, so the state should be
// imported through the same variant's function. The other three exports forward here because the
// context layout is shared.
int SHA384_get_state(SHA512_CTX* sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t* out_n) {
  return qiz::lc::md::export_state(*sha, out_h, out_n, SHA512_CBLOCK);
}
int SHA512_get_state(SHA512_CTX* sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t* out_n) {
  return SHA384_get_state(sha, out_h, out_n);
}
int SHA512_224_get_state(SHA512_CTX* sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t* out_n) {
  return SHA384_get_state(sha, out_h, out_n);
}
int SHA512_256_get_state(SHA512_CTX* sha, uint8_t out_h[SHA512_CHAINING_LENGTH], uint64_t* out_n) {
  return SHA384_get_state(sha, out_h, out_n);
}

namespace {

uint8_t* one_shot(const Sha512Variant& variant, const uint8_t* data, size_t len, uint8_t* out) {
  SHA512_CTX sha;
  init(&sha, variant);
  SHA512_Update(&sha, data, len);
  // Fails only when out is null; the result is kept so that the context is wiped on that path too.
  const int ok = sha512_final_impl(out, &sha);
  OPENSSL_cleanse(&sha, sizeof sha);
  return ok ? out : nullptr;
}

}  // namespace

uint8_t* SHA384(const uint8_t* data, size_t len, uint8_t out[SHA384_DIGEST_LENGTH]) {
  return one_shot(kSha384Variant, data, len, out);
}

uint8_t* SHA512(const uint8_t* data, size_t len, uint8_t out[SHA512_DIGEST_LENGTH]) {
  return one_shot(kSha512Variant, data, len, out);
}
