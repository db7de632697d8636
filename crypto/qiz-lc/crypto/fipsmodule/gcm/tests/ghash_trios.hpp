// The GHASH trios a test run can reach: the portable one, and the NEON and
// PMULL trios when the capability word (OPENSSL_armcap, set per run) has
// their bits.
#pragma once

#include <vector>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"

namespace kelvo::crypto::testing {

struct GhashTrio {
  const char* name;
  void (*init)(qiz::lc::gcm::u128 Htable[qiz::lc::gcm::kHtableEntries], const std::uint64_t H[2]);
  qiz::lc::gcm::GmultFn gmult;
  qiz::lc::gcm::GhashFn ghash;
};

// The portable trio first.
inline std::vector<GhashTrio> ghash_trios() {
  namespace gcm = qiz::lc::gcm;
  std::vector<GhashTrio> out = {{"nohw", gcm::gcm_init_nohw, gcm::gcm_gmult_nohw, gcm::gcm_ghash_nohw}};
#if defined(__aarch64__)
  if ((OPENSSL_armcap & qiz::lc::cpucap::kAdvancedSimd) != 0) {
    out.push_back({"neon", gcm::gcm_init_neon, gcm::gcm_gmult_neon, gcm::gcm_ghash_neon});
  }
  if ((OPENSSL_armcap & qiz::lc::cpucap::kPmull) != 0) {
    out.push_back({"pmull", gcm::gcm_init_pmull, gcm::gcm_gmult_pmull, gcm::gcm_ghash_pmull});
  }
#endif
  return out;
}

}  // namespace kelvo::crypto::testing
