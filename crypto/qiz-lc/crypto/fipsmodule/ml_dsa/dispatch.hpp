// Back-end choice, made at every call: the Advanced SIMD version when
// OPENSSL_armcap has bit 0x1, else the portable one. x86_64 has no vector
// version.
#pragma once

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::mldsa {

inline bool neon_enabled() {
#if defined(__aarch64__)
  return (OPENSSL_armcap & cpucap::kAdvancedSimd) != 0;
#else
  return false;
#endif
}

}  // namespace qiz::lc::mldsa

// The routine of that name in namespace neon or nohw.
#if defined(__aarch64__)
#define QIZ_LC_MLDSA_CHOOSE(routine) (::qiz::lc::mldsa::neon_enabled() ? neon::routine : nohw::routine)
#else
#define QIZ_LC_MLDSA_CHOOSE(routine) nohw::routine
#endif
