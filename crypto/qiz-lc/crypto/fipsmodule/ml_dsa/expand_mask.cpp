// ExpandMask: each polynomial is the first 576 or 640 of 680 bytes of its
// stream, decoded as z is. Four streams at a time; a lone last polynomial
// gets a single stream.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/shake256_streams.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

namespace {

template <std::int32_t Gamma1>
void expand_mask_single(Poly& out, const std::uint8_t rho_mask[64], std::uint16_t nonce) {
  std::uint8_t input[66];
  std::memcpy(input, rho_mask, 64);
  input[64] = static_cast<std::uint8_t>(nonce);
  input[65] = static_cast<std::uint8_t>(nonce >> 8);
  std::uint8_t buf[kMaskFirstBytes];
  SHAKE256(input, sizeof input, buf, sizeof buf);
  unpack_z<Gamma1>(out, buf);
  OPENSSL_cleanse(input, sizeof input);
  OPENSSL_cleanse(buf, sizeof buf);
}

}  // namespace

template <std::int32_t Gamma1>
void expand_mask_x4(Poly* const out[4], const std::uint8_t rho_mask[64], const std::uint16_t nonces[4]) {
  static_assert(kZBytes<Gamma1> <= kMaskFirstBytes);
  Shake256Streams streams(rho_mask, nonces);
  std::uint8_t buf[4][kMaskFirstBytes];
  std::uint8_t* const lanes[4] = {buf[0], buf[1], buf[2], buf[3]};
  streams.squeeze(lanes, sizeof buf[0]);
  for (int k = 0; k < 4; ++k) {
    unpack_z<Gamma1>(*out[k], buf[k]);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

template void expand_mask_x4<kGamma1Low>(Poly* const[4], const std::uint8_t[64], const std::uint16_t[4]);
template void expand_mask_x4<kGamma1High>(Poly* const[4], const std::uint8_t[64], const std::uint16_t[4]);

template <typename P>
void expand_mask(Poly y[P::kL], const std::uint8_t rho_mask[64], std::uint16_t kappa) {
  Poly spare;
  for (int j = 0; j < P::kL; j += 4) {
    if (P::kL - j == 1) {
      expand_mask_single<P::kGamma1>(y[j], rho_mask, static_cast<std::uint16_t>(kappa + j));
      break;
    }
    Poly* out[4];
    std::uint16_t nonces[4];
    for (int lane = 0; lane < 4; ++lane) {
      out[lane] = j + lane < P::kL ? &y[j + lane] : &spare;
      nonces[lane] = static_cast<std::uint16_t>(kappa + j + lane);
    }
    expand_mask_x4<P::kGamma1>(out, rho_mask, nonces);
  }
  OPENSSL_cleanse(&spare, sizeof spare);
}

template void expand_mask<MlDsa44>(Poly[4], const std::uint8_t[64], std::uint16_t);
template void expand_mask<MlDsa65>(Poly[5], const std::uint8_t[64], std::uint16_t);
template void expand_mask<MlDsa87>(Poly[7], const std::uint8_t[64], std::uint16_t);

}  // namespace qiz::lc::mldsa
