// The plain base multiplications on AArch64: the portable algorithms over the
// Karatsuba product kernel.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_mult.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"

namespace qiz::lc::curve25519 {

void x25519_base_mult(std::uint8_t out[32], const std::uint8_t scalar[32]) {
  x25519_base_mult_with<Field<KaratsubaKernel>>(out, scalar);
}

void ed25519_base_mult(ed25519_affine_point* out, const std::uint8_t scalar[32]) {
  ed25519_base_mult_with<Field<KaratsubaKernel>>(out, scalar);
}

}  // namespace qiz::lc::curve25519

#endif  // defined(__aarch64__)
