#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/thread.h>

namespace {

constexpr int kThreads = 32;

CRYPTO_once_t once = CRYPTO_ONCE_INIT;
std::atomic<int> init_runs{0};
std::atomic<bool> init_done{false};

void slow_init() {
  init_runs.fetch_add(1);
  // Give the other racers every chance to arrive while this runs.
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::yield();
  }
  init_done.store(true);
}

TEST(QizLcOnce, RunsExactlyOnceAndCallersWaitForIt) {
  std::latch start(kThreads);
  std::atomic<int> saw_unfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      CRYPTO_once(&once, slow_init);
      if (!init_done.load()) {
        saw_unfinished.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(init_runs.load(), 1);
  EXPECT_EQ(saw_unfinished.load(), 0);
  CRYPTO_once(&once, slow_init);
  EXPECT_EQ(init_runs.load(), 1);
}

CRYPTO_STATIC_MUTEX static_lock = CRYPTO_STATIC_MUTEX_INIT;

TEST(QizLcMutex, WritersExcludeEachOtherAndReaders) {
  CRYPTO_MUTEX lock;
  CRYPTO_MUTEX_init(&lock);
  long counter = 0;  // guarded; a lost update shows a broken exclusion
  long static_counter = 0;
  std::atomic<int> torn_reads{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < 200; ++n) {
        if (i % 2 == 0) {
          CRYPTO_MUTEX_lock_write(&lock);
          counter += 1;
          counter += 1;
          CRYPTO_MUTEX_unlock_write(&lock);
          CRYPTO_STATIC_MUTEX_lock_write(&static_lock);
          ++static_counter;
          CRYPTO_STATIC_MUTEX_unlock_write(&static_lock);
        } else {
          CRYPTO_MUTEX_lock_read(&lock);
          if (counter % 2 != 0) {
            torn_reads.fetch_add(1);
          }
          CRYPTO_MUTEX_unlock_read(&lock);
          CRYPTO_STATIC_MUTEX_lock_read(&static_lock);
          CRYPTO_STATIC_MUTEX_unlock_read(&static_lock);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 2L * 200 * kThreads / 2);
  EXPECT_EQ(static_counter, 200L * kThreads / 2);
  EXPECT_EQ(torn_reads.load(), 0);
  CRYPTO_MUTEX_cleanup(&lock);
}

}  // namespace
