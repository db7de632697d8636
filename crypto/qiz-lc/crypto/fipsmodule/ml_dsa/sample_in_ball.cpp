// SampleInBall: the walk over SHAKE256(c̃).
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ball_walk.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

template <typename P>
void sample_in_ball(Poly& c, const std::uint8_t* c_tilde) {
  static_assert(kBallBlockBytes == SHAKE256_BLOCKSIZE);
  KECCAK1600_CTX ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  SHAKE_Absorb(&ctx, c_tilde, P::kCTildeBytes);
  ball_walk<P::kTau>(c, [&ctx](std::uint8_t* block) { SHAKE_Squeeze(block, &ctx, kBallBlockBytes); });
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

template void sample_in_ball<MlDsa44>(Poly&, const std::uint8_t*);
template void sample_in_ball<MlDsa65>(Poly&, const std::uint8_t*);
template void sample_in_ball<MlDsa87>(Poly&, const std::uint8_t*);

}  // namespace qiz::lc::mldsa
