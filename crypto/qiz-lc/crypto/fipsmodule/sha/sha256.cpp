// SHA-224 and SHA-256 (FIPS 180-4): one state, two initial values and output
// lengths, and the choice of block function.
#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"

namespace qiz::lc::sha {

// Computes SHA-224 and SHA-256 with one context type and one compression path. Init loads the
// chosen initial value and records the digest length in md_len; updates ignore that field, and
// final checks it before padding and writing the words. The import and export calls move a
// chaining value in or out so that hashing can stop and resume. Block work goes through the
// dispatcher here to the hardware or portable routine.
void sha256_block_data_order(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kSha256) != 0) {
    sha256_block_data_order_hw(state, data, blocks);
    return;
  }
#endif
  sha256_block_data_order_nohw(state, data, blocks);
}

}  // namespace qiz::lc::sha

namespace {

auto blocks_of(SHA256_CTX* sha) {
  return [sha](const uint8_t* data, size_t count) { qiz::lc::sha::sha256_block_data_order(sha->h, data, count); };
}

int final_with_length(uint8_t* out, SHA256_CTX* sha, uint32_t md_len) {
  // A context must be finished by the function that matches its init. After SHA224_Init md_len is
  // 28, so SHA256_Final, which asks for 32, returns 0 before the context is padded or any output
  // is written.
  if (sha->md_len != md_len) {
    return 0;
  }
  qiz::lc::md::finish<qiz::lc::md::LengthOrder::kBigEndian>(sha->Nl, sha->Nh, sha->data, sha->num, blocks_of(sha));
  // SHA-224 writes 28 / 4 = 7 words and leaves out h[7]; SHA-256 writes all 8.
  for (uint32_t i = 0; i < md_len / 4; ++i) {
    qiz::lc::store_be(out + 4 * i, sha->h[i]);
  }
  return 1;
}

int import_with_length(SHA256_CTX* sha, const uint8_t* h, uint64_t n, uint32_t md_len) {
  if (!qiz::lc::md::import_state(*sha, h, n, SHA256_CBLOCK)) {
    return 0;
  }
  // The chaining value looks the same for both variants, so md_len has to be set here or the later
  // final would refuse the context.
  sha->md_len = md_len;
  return 1;
}

}  // namespace

int SHA224_Init(SHA256_CTX* sha) {
  *sha = SHA256_CTX{{0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4},
                    0,
                    0,
                    {},
                    0,
                    SHA224_DIGEST_LENGTH};
  return 1;
}

int SHA256_Init(SHA256_CTX* sha) {
  *sha = SHA256_CTX{{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
                    0,
                    0,
                    {},
                    0,
                    SHA256_DIGEST_LENGTH};
  return 1;
}

int SHA256_Update(SHA256_CTX* sha, const void* data, size_t len) {
  qiz::lc::md::update(sha->Nl, sha->Nh, sha->data, sha->num, data, len, blocks_of(sha));
  return 1;
}

int SHA224_Update(SHA256_CTX* sha, const void* data, size_t len) { return SHA256_Update(sha, data, len); }

int SHA224_Final(uint8_t out[SHA224_DIGEST_LENGTH], SHA256_CTX* sha) {
  return final_with_length(out, sha, SHA224_DIGEST_LENGTH);
}

int SHA256_Final(uint8_t out[SHA256_DIGEST_LENGTH], SHA256_CTX* sha) {
  return final_with_length(out, sha, SHA256_DIGEST_LENGTH);
}

int SHA224_Init_from_state(SHA256_CTX* sha, const uint8_t h[SHA256_CHAINING_LENGTH], uint64_t n) {
  return import_with_length(sha, h, n, SHA224_DIGEST_LENGTH);
}

int SHA256_Init_from_state(SHA256_CTX* sha, const uint8_t h[SHA256_CHAINING_LENGTH], uint64_t n) {
  return import_with_length(sha, h, n, SHA256_DIGEST_LENGTH);
}

int SHA224_get_state(SHA256_CTX* sha, uint8_t out_h[SHA256_CHAINING_LENGTH], uint64_t* out_n) {
  // Exports all 32 bytes of chaining value even for SHA-224, because the word its digest drops is
  // still needed to continue hashing.
  return qiz::lc::md::export_state(*sha, out_h, out_n, SHA256_CBLOCK);
}

int SHA256_get_state(SHA256_CTX* sha, uint8_t out_h[SHA256_CHAINING_LENGTH], uint64_t* out_n) {
  return qiz::lc::md::export_state(*sha, out_h, out_n, SHA256_CBLOCK);
}

uint8_t* SHA256(const uint8_t* data, size_t len, uint8_t out[SHA256_DIGEST_LENGTH]) {
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, data, len);
  // The result can be ignored: final fails only on a length mismatch, and SHA256_Init has just set
  // md_len to 32.
  SHA256_Final(out, &sha);
  // The context holds the chaining value and may hold input bytes, so it is wiped before the stack
  // frame is released.
  OPENSSL_cleanse(&sha, sizeof sha);
  return out;
}
