// The one-time initialisation behind fips_mode. The test program is linked
// with CRYPTO_library_init wrapped, so the calls can be counted.
#include "crypto/bindings/init.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/base.h>

namespace {

std::atomic<int> library_inits{0};

}  // namespace

extern "C" void real_library_init() __asm__("__real_" QIZ_LC_STRINGIFY(QIZ_LC_SYMBOL_PREFIX) "CRYPTO_library_init");
extern "C" void counting_library_init() __asm__("__wrap_" QIZ_LC_STRINGIFY(QIZ_LC_SYMBOL_PREFIX) "CRYPTO_library_init");

extern "C" void counting_library_init() {
  library_inits.fetch_add(1);
  real_library_init();
}

namespace kelvo::crypto::bindings {
namespace {

TEST(QizLcBindingsInit, ManyFirstCallersInitialiseOnceAndAreNotInFipsMode) {
  std::atomic<bool> go{false};
  std::atomic<int> fips{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      fips.fetch_add(fips_mode() ? 1 : 0);
    });
  }
  go.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(library_inits.load(), 1);
  EXPECT_EQ(fips.load(), 0);
  EXPECT_FALSE(fips_mode());
  EXPECT_EQ(library_inits.load(), 1);
}

}  // namespace
}  // namespace kelvo::crypto::bindings
