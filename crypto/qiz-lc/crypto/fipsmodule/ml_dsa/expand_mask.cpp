// ExpandMask for Gamma1 2^19, four polynomials at a time: 640 of the first
// 680 bytes of each stream, decoded as z is.
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/shake256_streams.hpp"

namespace qiz::lc::mldsa {

void expand_mask_x4(Poly* const out[4], const std::uint8_t rho_mask[64], const std::uint16_t nonces[4]) {
  static_assert(kZBytes<kGamma1High> <= kMaskFirstBytes);
  Shake256Streams streams(rho_mask, nonces);
  std::uint8_t buf[4][kMaskFirstBytes];
  std::uint8_t* const lanes[4] = {buf[0], buf[1], buf[2], buf[3]};
  streams.squeeze(lanes, sizeof buf[0]);
  for (int k = 0; k < 4; ++k) {
    unpack_z<kGamma1High>(*out[k], buf[k]);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

}  // namespace qiz::lc::mldsa
