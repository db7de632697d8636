#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_testing.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/scripted_random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::ScopedScriptedRandom;
using qiz_lc_rsa_testing::kKey1024;
using qiz_lc_rsa_testing::make_key;
using qiz_lc_rsa_testing::RsaPtr;

constexpr std::size_t kModulusBytes = 128;

// A fixed input below n; its transform is checked against the first result.
const Bytes kInput(kModulusBytes, 0x42);

Bytes transform(RSA* rsa) {
  Bytes out(kModulusBytes);
  if (rsa_default_private_transform(rsa, out.data(), kInput.data(), kInput.size()) != 1) {
    return {};
  }
  return out;
}

// A key whose derived values exist, so the cache can be used directly.
RsaPtr frozen_key() {
  RsaPtr rsa = make_key(kKey1024);
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(rsa_freeze_private_key(rsa.get(), ctx), 1);
  BN_CTX_free(ctx);
  return rsa;
}

TEST(QizLcRsaBlinding, FactorIsDrawnAtTheFirstAndThirtyThirdUse) {
  RsaPtr rsa = make_key(kKey1024);
  // 0x11 bytes make every candidate below n, so each draw takes one try.
  ScopedScriptedRandom random(Bytes(64 * 1024, 0x11));
  const Bytes expected = transform(rsa.get());
  ASSERT_FALSE(expected.empty());
  const std::size_t draws_for_one_factor = random.calls();
  EXPECT_GT(draws_for_one_factor, 0u);
  for (int use = 2; use <= 32; use++) {
    ASSERT_EQ(transform(rsa.get()), expected) << use;
    EXPECT_EQ(rsa->blindings[0]->counter, use - 1);
  }
  EXPECT_EQ(random.calls(), draws_for_one_factor);
  ASSERT_EQ(transform(rsa.get()), expected);
  EXPECT_EQ(random.calls(), 2 * draws_for_one_factor);
  EXPECT_EQ(rsa->blindings[0]->counter, 0);
  EXPECT_EQ(rsa->num_blindings, 1u);
}

// What calls transforms allocate on the calling thread.
std::size_t allocations_of(RSA* rsa, int calls, const Bytes& expected) {
  const std::size_t before = qiz::lc::mem::allocation_count();
  for (int i = 0; i < calls; i++) {
    EXPECT_EQ(transform(rsa), expected) << i;
  }
  return qiz::lc::mem::allocation_count() - before;
}

// Once a slot has served a call, its scratch is warm: the next draws of the
// factor (every 32nd use) and the squarings between them allocate nothing,
// with or without the factors of n.
TEST(QizLcRsaBlinding, WarmPrivateOperationsAllocateNothing) {
  const qiz_lc_rsa_testing::KeyHex without_factors = {kKey1024.n, kKey1024.e, kKey1024.d, "", "", "", "", ""};
  for (const qiz_lc_rsa_testing::KeyHex& key : {kKey1024, without_factors}) {
    RsaPtr rsa = make_key(key);
    const Bytes expected = transform(rsa.get());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(allocations_of(rsa.get(), 70, expected), 0u) << key.p;
  }
}

// A second holder makes the cache grow: that call allocates, and the slots
// then serve both holders without allocating.
TEST(QizLcRsaBlinding, ContentionGrowsTheCacheOnceAndThenAllocatesNothing) {
  RsaPtr rsa = make_key(kKey1024);
  const Bytes expected = transform(rsa.get());
  ASSERT_FALSE(expected.empty());
  std::size_t held_index = 99;
  BN_BLINDING* held = rsa_blinding_get(rsa.get(), &held_index);
  ASSERT_EQ(held_index, 0u);
  std::size_t growth = 0;
  std::thread([&] { growth = allocations_of(rsa.get(), 1, expected); }).join();
  EXPECT_GT(growth, 0u);
  EXPECT_EQ(rsa->num_blindings, 2u);
  std::size_t contended = 99;
  std::thread([&] { contended = allocations_of(rsa.get(), 40, expected); }).join();
  EXPECT_EQ(contended, 0u);
  rsa_blinding_release(rsa.get(), held, held_index);
  EXPECT_EQ(allocations_of(rsa.get(), 40, expected), 0u);
  EXPECT_EQ(rsa->num_blindings, 2u);
}

TEST(QizLcRsaBlinding, CacheStopsAtItsLimitAndHandsOutUncachedBlindings) {
  RsaPtr rsa = frozen_key();
  std::vector<std::pair<BN_BLINDING*, std::size_t>> held;
  for (std::size_t i = 0; i <= kMaxBlindingsPerRsa; i++) {
    std::size_t index = 0;
    BN_BLINDING* blinding = rsa_blinding_get(rsa.get(), &index);
    ASSERT_NE(blinding, nullptr);
    EXPECT_EQ(index, i);
    held.emplace_back(blinding, index);
  }
  EXPECT_EQ(rsa->num_blindings, kMaxBlindingsPerRsa);
  for (const auto& [blinding, index] : held) {
    rsa_blinding_release(rsa.get(), blinding, index);
  }
  std::size_t index = 99;
  BN_BLINDING* again = rsa_blinding_get(rsa.get(), &index);
  EXPECT_EQ(index, 0u);
  rsa_blinding_release(rsa.get(), again, index);
}

TEST(QizLcRsaBlinding, FailedGrowthLeavesTheCacheAsItWas) {
  RsaPtr rsa = frozen_key();
  std::size_t first_index = 0;
  BN_BLINDING* first = rsa_blinding_get(rsa.get(), &first_index);
  ASSERT_NE(first, nullptr);
  BN_BLINDING** const blindings = rsa->blindings;
  // Growing to two slots takes five allocations; fail each in turn.
  for (std::size_t n = 1; n <= 5; n++) {
    std::size_t index = 99;
    qiz::lc::mem::fail_nth_allocation(n);
    EXPECT_EQ(rsa_blinding_get(rsa.get(), &index), nullptr) << n;
    qiz::lc::mem::fail_nth_allocation(0);
    EXPECT_EQ(rsa->num_blindings, 1u);
    EXPECT_EQ(rsa->blindings, blindings);
    EXPECT_EQ(rsa->blindings_inuse[0], 1);
  }
  std::size_t index = 0;
  BN_BLINDING* second = rsa_blinding_get(rsa.get(), &index);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(index, 1u);
  rsa_blinding_release(rsa.get(), second, index);
  rsa_blinding_release(rsa.get(), first, first_index);
}

TEST(QizLcRsaBlinding, ManyThreadsShareOneKey) {
  RsaPtr rsa = make_key(kKey1024);
  const Bytes expected = transform(rsa.get());
  ASSERT_FALSE(expected.empty());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        if (transform(rsa.get()) != expected) {
          wrong++;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(rsa->num_blindings, 16u);
}

// After a fork the child must not reuse the parent's factor, and a slot held
// by a thread that the child does not have must come back.
TEST(QizLcRsaBlinding, ChildRedrawsAndReclaimsSlotsHeldAtFork) {
  if (CRYPTO_get_fork_ube_generation() == 0) {
    GTEST_SKIP() << "fork detection is unavailable here";
  }
  RsaPtr rsa = make_key(kKey1024);
  const Bytes expected = transform(rsa.get());
  ASSERT_FALSE(expected.empty());
  const Bytes parent_a = [&] {
    Bytes a(kModulusBytes);
    EXPECT_TRUE(BN_bn2bin_padded(a.data(), a.size(), rsa->blindings[0]->A));
    return a;
  }();
  std::size_t held_index = 99;
  BN_BLINDING* held = rsa_blinding_get(rsa.get(), &held_index);
  ASSERT_EQ(held_index, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    failures += transform(rsa.get()) != expected;
    failures += rsa->num_blindings != 1;  // the held slot was reused, not grown past
    Bytes child_a(kModulusBytes);
    failures += BN_bn2bin_padded(child_a.data(), child_a.size(), rsa->blindings[0]->A) != 1;
    failures += child_a == parent_a;
    failures += rsa->blindings_inuse[0] != 0;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  rsa_blinding_release(rsa.get(), held, held_index);
}

}  // namespace
