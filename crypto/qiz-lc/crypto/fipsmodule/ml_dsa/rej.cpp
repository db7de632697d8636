// The rejection front ends. The Advanced SIMD kernels fill a polynomial
// from its start, so they serve only a polynomial still empty.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/dispatch.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"

namespace qiz::lc::mldsa {

namespace {

template <int Eta>
unsigned rej_eta_from_start(Poly& a, const std::uint8_t* buf, std::size_t len) {
#if defined(__aarch64__)
  if (neon_enabled()) {
    return neon::rej_eta<Eta>(a, buf, len);
  }
#endif
  return nohw::rej_eta<Eta>(a, 0, buf, len);
}

}  // namespace

unsigned rej_uniform(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len) {
#if defined(__aarch64__)
  if (count == 0 && neon_enabled()) {
    return neon::rej_uniform(a, buf, len);
  }
#endif
  return nohw::rej_uniform(a, count, buf, len);
}

unsigned rej_eta2(Poly& a, const std::uint8_t* buf, std::size_t len) { return rej_eta_from_start<2>(a, buf, len); }

unsigned rej_eta4(Poly& a, const std::uint8_t* buf, std::size_t len) { return rej_eta_from_start<4>(a, buf, len); }

template <int Eta>
unsigned rej_eta_from(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len) {
  return count == 0 ? rej_eta_from_start<Eta>(a, buf, len) : nohw::rej_eta<Eta>(a, count, buf, len);
}

template unsigned rej_eta_from<2>(Poly&, unsigned, const std::uint8_t*, std::size_t);
template unsigned rej_eta_from<4>(Poly&, unsigned, const std::uint8_t*, std::size_t);

}  // namespace qiz::lc::mldsa
