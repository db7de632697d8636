/*
 * Guards the library initialisation with a function-local once flag, then queries FIPS mode.
 */
#include "crypto/bindings/init.hpp"

#include <mutex>

#include <qiz-lc/cpu.h>
#include <qiz-lc/rand.h>

namespace kelvo::crypto::bindings {

bool fips_mode() {
  static std::once_flag initialised;
  std::call_once(initialised, CRYPTO_library_init);
  return FIPS_mode() == 1;
}

}  // namespace kelvo::crypto::bindings
