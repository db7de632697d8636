// The polynomial front ends.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/dispatch.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/reduce.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rounding.hpp"

namespace qiz::lc::mldsa {

void ntt(Poly& a) { QIZ_LC_MLDSA_CHOOSE(ntt)(a); }

void invntt(Poly& a) { QIZ_LC_MLDSA_CHOOSE(invntt)(a); }

void pointwise_montgomery(Poly& a, const Poly& b) { QIZ_LC_MLDSA_CHOOSE(pointwise_montgomery)(a, b); }

template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]) {
  QIZ_LC_MLDSA_CHOOSE(pointwise_acc<L>)(out, row, vec);
}

template void pointwise_acc<4>(Poly&, const Poly[4], const Poly[4]);
template void pointwise_acc<5>(Poly&, const Poly[5], const Poly[5]);
template void pointwise_acc<7>(Poly&, const Poly[7], const Poly[7]);

void caddq(Poly& a) { QIZ_LC_MLDSA_CHOOSE(caddq)(a); }

void reduce32(Poly& a) {
  for (std::int32_t& c : a.coeffs) {
    c = mldsa::reduce32(c);
  }
}

void add(Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) {
    a.coeffs[n] += b.coeffs[n];
  }
}

void subtract(Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) {
    a.coeffs[n] -= b.coeffs[n];
  }
}

int check_norm(const Poly& a, std::int32_t bound) {
  // Callers reject and retry on the answer, which FIPS 204 lets them reveal.
  return constant_time_declassify_int(QIZ_LC_MLDSA_CHOOSE(check_norm)(a, bound));
}

template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w) {
  QIZ_LC_MLDSA_CHOOSE(decompose<Gamma2>)(w1, w);
}

template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint) {
  QIZ_LC_MLDSA_CHOOSE(use_hint<Gamma2>)(w, hint);
}

template void decompose<kGamma2Low>(Poly&, Poly&);
template void decompose<kGamma2High>(Poly&, Poly&);
template void use_hint<kGamma2Low>(Poly&, const Poly&);
template void use_hint<kGamma2High>(Poly&, const Poly&);

void power2round(Poly& t1, Poly& t) {
  for (int n = 0; n < kN; ++n) {
    const Decomposed d = mldsa::power2round(t.coeffs[n]);
    t1.coeffs[n] = d.high;
    t.coeffs[n] = d.low;
  }
}

}  // namespace qiz::lc::mldsa
