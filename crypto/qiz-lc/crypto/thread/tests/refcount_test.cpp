#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/thread.h>

namespace {

TEST(QizLcRefcount, IncrementAndDecrementTable) {
  struct Case {
    CRYPTO_refcount_t start;
    bool increment;
    int result;  // of the decrement
    CRYPTO_refcount_t after;
  };
  const Case cases[] = {
      {0, true, 0, 1},
      {1, true, 0, 2},
      {0xfffffffe, true, 0, 0xffffffff},
      {0xffffffff, true, 0, 0xffffffff},
      {2, false, 0, 1},
      {1, false, 1, 0},
      {0xfffffffe, false, 0, 0xfffffffd},
      {0xffffffff, false, 0, 0xffffffff},
  };
  for (const Case& c : cases) {
    CRYPTO_refcount_t count = c.start;
    if (c.increment) {
      CRYPTO_refcount_inc(&count);
    } else {
      EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), c.result) << c.start;
    }
    EXPECT_EQ(count, c.after) << c.start << (c.increment ? " inc" : " dec");
  }
}

TEST(QizLcRefcount, SaturatedCountNeverMovesHoweverOftenCalled) {
  CRYPTO_refcount_t count = CRYPTO_REFCOUNT_MAX;
  for (int i = 0; i < 1000; ++i) {
    CRYPTO_refcount_inc(&count);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 0);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&count), 0);
  }
  EXPECT_EQ(count, CRYPTO_REFCOUNT_MAX);
}

TEST(QizLcRefcount, ConcurrentReleasesReportZeroExactlyOnce) {
  constexpr int kThreads = 16;
  constexpr int kEach = 1000;
  CRYPTO_refcount_t count = 1;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kEach; ++n) {
        CRYPTO_refcount_inc(&count);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_EQ(count, 1u + kThreads * kEach);
  std::atomic<int> zeros{0};
  std::latch release(kThreads + 1);
  threads.clear();
  for (int i = 0; i < kThreads + 1; ++i) {
    threads.emplace_back([&, i] {
      release.arrive_and_wait();
      for (int n = 0; n < (i < kThreads ? kEach : 1); ++n) {
        zeros.fetch_add(CRYPTO_refcount_dec_and_test_zero(&count));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(zeros.load(), 1);
}

TEST(QizLcRefcountDeathTest, DecrementingZeroAborts) {
  CRYPTO_refcount_t count = 0;
  EXPECT_DEATH(CRYPTO_refcount_dec_and_test_zero(&count), "");
}

}  // namespace
