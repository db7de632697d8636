// SHA-1 (FIPS 180-4): initial value, buffering and padding, and the choice of
// block function.
#include <qiz-lc/cpu.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"

namespace qiz::lc::sha {

// Runs SHA-1 over one SHA_CTX: init, any number of updates, then final. Update and final pass the
// context's length, buffer and fill fields to the shared Merkle-Damgard helpers, with a callback
// that compresses whole blocks into sha->h. That callback ends here, where a capability bit picks
// the hardware or the portable routine.
void sha1_block_data_order(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks) {
#if defined(__aarch64__)
  // The hardware routine uses optional instructions that trap on a CPU without them, so this test
  // must come before the call.
  if ((OPENSSL_armcap & cpucap::kSha1) != 0) {
    sha1_block_data_order_hw(state, data, blocks);
    return;
  }
#endif
  sha1_block_data_order_nohw(state, data, blocks);
}

}  // namespace qiz::lc::sha

namespace {

auto blocks_of(SHA_CTX* sha) {
  return [sha](const uint8_t* data, size_t count) { qiz::lc::sha::sha1_block_data_order(sha->h, data, count); };
}

}  // namespace

int SHA1_Init(SHA_CTX* sha) {
  *sha = SHA_CTX{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}, 0, 0, {}, 0};
  return 1;
}

int SHA1_Update(SHA_CTX* sha, const void* data, size_t len) {
  qiz::lc::md::update(sha->Nl, sha->Nh, sha->data, sha->num, data, len, blocks_of(sha));
  return 1;
}

int SHA1_Final(uint8_t out[SHA_DIGEST_LENGTH], SHA_CTX* sha) {
  qiz::lc::md::finish<qiz::lc::md::LengthOrder::kBigEndian>(sha->Nl, sha->Nh, sha->data, sha->num, blocks_of(sha));
  // Five state words stored big-endian, 4 bytes apart, fill the 20-byte digest.
  for (const uint32_t word : sha->h) {
    qiz::lc::store_be(out, word);
    out += sizeof word;
  }
  return 1;
}

int SHA1_Init_from_state(SHA_CTX* sha, const uint8_t h[SHA_DIGEST_LENGTH], uint64_t n) {
  return qiz::lc::md::import_state(*sha, h, n, SHA_CBLOCK);
}

int SHA1_get_state(SHA_CTX* sha, uint8_t out_h[SHA_DIGEST_LENGTH], uint64_t* out_n) {
  return qiz::lc::md::export_state(*sha, out_h, out_n, SHA_CBLOCK);
}
