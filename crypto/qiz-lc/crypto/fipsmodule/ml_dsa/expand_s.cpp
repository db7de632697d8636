// ExpandS, four polynomials at a time.
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/shake256_streams.hpp"

namespace qiz::lc::mldsa {

namespace {

template <int Eta>
void expand_s_x4(Poly* const out[4], const std::uint8_t rho_prime[64], const std::uint16_t nonces[4]) {
  Shake256Streams streams(rho_prime, nonces);
  std::uint8_t buf[4][kEtaFirstBytes<Eta>];
  std::uint8_t* const lanes[4] = {buf[0], buf[1], buf[2], buf[3]};
  streams.squeeze(lanes, sizeof buf[0]);
  unsigned count[4];
  for (int k = 0; k < 4; ++k) {
    count[k] = rej_eta_from<Eta>(*out[k], 0, buf[k], sizeof buf[k]);
  }
  while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
    streams.squeeze(lanes, kShake256Rate);
    for (int k = 0; k < 4; ++k) {
      if (count[k] < kN) {
        count[k] = rej_eta_from<Eta>(*out[k], count[k], buf[k], kShake256Rate);
      }
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

}  // namespace

void expand_s_eta2_x4(Poly* const out[4], const std::uint8_t rho_prime[64], const std::uint16_t nonces[4]) {
  expand_s_x4<2>(out, rho_prime, nonces);
}

void expand_s_eta4_x4(Poly* const out[4], const std::uint8_t rho_prime[64], const std::uint16_t nonces[4]) {
  expand_s_x4<4>(out, rho_prime, nonces);
}

}  // namespace qiz::lc::mldsa
