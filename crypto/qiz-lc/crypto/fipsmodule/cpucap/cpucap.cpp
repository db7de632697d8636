// The process-wide capability word, written once by the library's constructor
// while the process is still single-threaded and only read afterwards.
#include <cstdlib>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

uint32_t OPENSSL_armcap = 0;

namespace qiz::lc::cpucap {

PlatformCaps platform_caps() {
  PlatformCaps caps;
#if defined(__aarch64__) && defined(__linux__)
  constexpr std::uint64_t kHwcapCpuid = 1u << 11;
  caps.hwcap = getauxval(AT_HWCAP);
  caps.hwcap2 = getauxval(AT_HWCAP2);
  // Without the kernel's leave, reading the register traps.
  if ((caps.hwcap & kHwcapCpuid) != 0) {
    __asm__ volatile("mrs %0, midr_el1" : "=r"(caps.midr));
  }
#endif
  return caps;
}

namespace {

void setup() {
#if defined(__aarch64__) && defined(__linux__)
  OPENSSL_armcap = capability_word_or_abort(platform_caps(), std::getenv("OPENSSL_armcap"));
#endif
}

// Defined beside the word, so that any user of the word links this in.
[[gnu::constructor]] void run_setup_at_load() { setup(); }

}  // namespace
}  // namespace qiz::lc::cpucap

void CRYPTO_library_init() {}
