// The portable element-wise routines: each coefficient on its own, without
// branches on its value.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/reduce.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rounding.hpp"

namespace qiz::lc::mldsa::nohw {

void pointwise_montgomery(Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) {
    a.coeffs[n] = montgomery_mul(a.coeffs[n], b.coeffs[n]);
  }
}

template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]) {
  for (int n = 0; n < kN; ++n) {
    std::int64_t sum = 0;
    for (int j = 0; j < L; ++j) {
      sum += static_cast<std::int64_t>(row[j].coeffs[n]) * vec[j].coeffs[n];
    }
    out.coeffs[n] = montgomery_reduce(sum);
  }
}

template void pointwise_acc<4>(Poly&, const Poly[4], const Poly[4]);
template void pointwise_acc<5>(Poly&, const Poly[5], const Poly[5]);
template void pointwise_acc<7>(Poly&, const Poly[7], const Poly[7]);

void caddq(Poly& a) {
  for (std::int32_t& c : a.coeffs) {
    c = mldsa::caddq(c);
  }
}

int check_norm(const Poly& a, std::int32_t bound) {
  std::int32_t over = 0;
  for (const std::int32_t c : a.coeffs) {
    const std::int32_t sign = c >> 31;
    const std::int32_t magnitude = (c ^ sign) - sign;
    over |= (bound - 1 - magnitude) >> 31;
  }
  return over & 1;
}

template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w) {
  for (int n = 0; n < kN; ++n) {
    const Decomposed d = mldsa::decompose<Gamma2>(w.coeffs[n]);
    w1.coeffs[n] = d.high;
    w.coeffs[n] = d.low;
  }
}

template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint) {
  for (int n = 0; n < kN; ++n) {
    w.coeffs[n] = mldsa::use_hint<Gamma2>(w.coeffs[n], hint.coeffs[n]);
  }
}

template void decompose<kGamma2Low>(Poly&, Poly&);
template void decompose<kGamma2High>(Poly&, Poly&);
template void use_hint<kGamma2Low>(Poly&, const Poly&);
template void use_hint<kGamma2High>(Poly&, const Poly&);

}  // namespace qiz::lc::mldsa::nohw
