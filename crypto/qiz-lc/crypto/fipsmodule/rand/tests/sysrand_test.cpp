// The kernel entropy source, through the process-wide one and through
// sources over a scripted getrandom.
#include "crypto/qiz-lc/crypto/fipsmodule/rand/sysrand.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qiz::lc::rand::KernelEntropy;

int calls = 0;

long fail_with(int error) {
  ++calls;
  errno = error;
  return -1;
}

// Fills with a running count so that the order of the pieces shows.
long give(void* out, std::size_t len, std::size_t most) {
  ++calls;
  static std::uint8_t next = 0;
  const std::size_t n = len < most ? len : most;
  for (std::size_t i = 0; i < n; ++i) {
    static_cast<std::uint8_t*>(out)[i] = ++next;
  }
  return static_cast<long>(n);
}

class QizLcSysrand : public testing::Test {
 protected:
  void SetUp() override { calls = 0; }
};

TEST_F(QizLcSysrand, FillsFromTheKernel) {
  std::uint8_t a[48] = {};
  std::uint8_t b[48] = {};
  CRYPTO_sysrand(a, sizeof a);
  EXPECT_EQ(CRYPTO_sysrand_if_available(b, sizeof b), 1);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(CRYPTO_sysrand_for_seed(b), 1);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST_F(QizLcSysrand, ZeroLengthRunsNoSetUp) {
  KernelEntropy source([](void*, std::size_t, unsigned) { return fail_with(EIO); });
  source.fill_or_abort(nullptr, 0);
  EXPECT_EQ(source.fill_if_available(nullptr, 0), 1);
  EXPECT_EQ(calls, 0);
}

TEST_F(QizLcSysrand, ShortResultsAreContinued) {
  KernelEntropy source([](void* out, std::size_t len, unsigned) { return give(out, len, 5); });
  std::uint8_t out[23];
  source.fill_or_abort(out, sizeof out);
  // The set-up's probe took the first byte; then 5 + 5 + 5 + 5 + 3.
  for (std::size_t i = 0; i < sizeof out; ++i) {
    EXPECT_EQ(out[i], out[0] + i);
  }
  EXPECT_EQ(calls, 6);
}

TEST_F(QizLcSysrand, KernelWithoutGetrandomFallsBackToUrandom) {
  KernelEntropy source([](void*, std::size_t, unsigned) { return fail_with(ENOSYS); });
  std::vector<std::uint8_t> out(64, 0);
  source.fill_or_abort(out.data(), out.size());
  EXPECT_NE(out, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(source.fill_if_available(out.data(), 8), 1);
  EXPECT_EQ(calls, 1);  // only the probe
}

TEST_F(QizLcSysrand, NoEntropyYetZeroesAndReportsWithoutBlocking) {
  KernelEntropy source([](void*, std::size_t, unsigned) { return fail_with(EAGAIN); });
  std::uint8_t out[16];
  std::memset(out, 0xff, sizeof out);
  EXPECT_EQ(source.fill_if_available(out, sizeof out), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 16), std::vector<std::uint8_t>(16, 0));
}

TEST_F(QizLcSysrand, BlockingFillWaitsForThePoolAndSaysSo) {
  testing::internal::CaptureStderr();
  KernelEntropy source(
      [](void* out, std::size_t len, unsigned flags) { return flags != 0 ? fail_with(EAGAIN) : give(out, len, len); });
  std::uint8_t out[8];
  source.fill_or_abort(out, sizeof out);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("entropy pool has not been initialized"), std::string::npos);
  EXPECT_EQ(calls, 4);  // probe, probe again, blocking byte, the fill
}

struct FatalCase {
  const char* name;
  qiz::lc::rand::GetrandomFn getrandom;
  bool blocking;
  const char* message;
};

const FatalCase kFatalCases[] = {
    {"probe fails", [](void*, std::size_t, unsigned) { return fail_with(EIO); }, true, "^getrandom: "},
    {"probe gives nothing", [](void*, std::size_t, unsigned) -> long { return 0; }, false, "^getrandom: "},
    {"blocking fill keeps failing",
     [](void* out, std::size_t len, unsigned) { return calls == 0 ? give(out, len, 1) : fail_with(EIO); }, true,
     "^entropy fill failed: "},
    {"opportunistic fill fails",
     [](void* out, std::size_t len, unsigned) { return calls == 0 ? give(out, len, 1) : fail_with(EIO); }, false,
     "^opportunistic entropy fill failed: "},
};

TEST_F(QizLcSysrand, FailuresAbortWithTheirMessage) {
  for (const FatalCase& fatal : kFatalCases) {
    SCOPED_TRACE(fatal.name);
    KernelEntropy source(fatal.getrandom);
    std::uint8_t out[8];
    if (fatal.blocking) {
      EXPECT_DEATH(source.fill_or_abort(out, sizeof out), fatal.message);
    } else {
      EXPECT_DEATH(source.fill_if_available(out, sizeof out), fatal.message);
    }
  }
}

}  // namespace
