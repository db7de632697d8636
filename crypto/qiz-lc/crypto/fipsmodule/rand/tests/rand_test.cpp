// RAND_bytes and the per-thread generator: requests split into pieces, the
// reseed interval, forced reseeds without fork detection, a forked child
// and separate threads drawing their own bytes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/rand_internal.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace {

using qiz::lc::rand::thread_counters;

bool generation_available() {
  std::uint64_t generation;
  return CRYPTO_get_ube_generation_number(&generation) == 1;
}

// Runs body on a new thread, whose generator starts afresh.
template <typename Body>
void on_new_thread(Body body) {
  std::thread(body).join();
}

TEST(QizLcRand, ZeroLengthCreatesNoState) {
  on_new_thread([] {
    EXPECT_EQ(RAND_bytes(nullptr, 0), 1);
    EXPECT_FALSE(thread_counters().has_value());
  });
  EXPECT_EQ(FIPS_mode(), 0);
}

TEST(QizLcRand, LargeRequestsAreGeneratedInPieces) {
  on_new_thread([] {
    std::vector<std::uint8_t> out(200000, 0);
    ASSERT_EQ(RAND_bytes(out.data(), out.size()), 1);
    ASSERT_TRUE(thread_counters().has_value());
    // 65536 + 65536 + 65536 + 3392; a new state is not reseeded at once.
    EXPECT_EQ(thread_counters()->calls_since_seed, 4u);
    EXPECT_EQ(thread_counters()->reseeds, 0u);
    EXPECT_NE(std::vector<std::uint8_t>(out.end() - 16, out.end()), std::vector<std::uint8_t>(16, 0));
  });
}

TEST(QizLcRand, ReseedsAfterTheIntervalWhenForksAreDetected) {
  if (!generation_available()) {
    GTEST_SKIP() << "no fork detection here";
  }
  on_new_thread([] {
    std::uint8_t byte;
    for (std::uint64_t i = 0; i < qiz::lc::rand::kReseedInterval; ++i) {
      RAND_bytes(&byte, 1);
    }
    EXPECT_EQ(thread_counters()->reseeds, 0u);
    RAND_bytes(&byte, 1);
    EXPECT_EQ(thread_counters()->reseeds, 1u);
    EXPECT_EQ(thread_counters()->calls_since_seed, 1u);
  });
}

TEST(QizLcRand, ReseedsOnEveryCallWithoutForkDetection) {
  if (generation_available()) {
    GTEST_SKIP() << "fork detection works here";
  }
  on_new_thread([] {
    std::uint8_t bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    for (std::uint64_t call = 1; call <= 3; ++call) {
      RAND_bytes(bytes, sizeof bytes);
      EXPECT_EQ(thread_counters()->reseeds, call);
    }
  });
}

TEST(QizLcRand, AForkedChildDrawsOtherBytes) {
  if (!generation_available()) {
    GTEST_SKIP() << "no fork detection here";
  }
  std::uint8_t warm[16];
  RAND_bytes(warm, sizeof warm);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t drawn[32];
    RAND_bytes(drawn, sizeof drawn);
    _exit(write(pipe_fds[1], drawn, sizeof drawn) == sizeof drawn ? 0 : 1);
  }
  std::uint8_t parent[32];
  RAND_bytes(parent, sizeof parent);
  std::uint8_t from_child[32];
  ASSERT_EQ(read(pipe_fds[0], from_child, sizeof from_child), static_cast<ssize_t>(sizeof from_child));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(std::memcmp(parent, from_child, sizeof parent), 0);
}

TEST(QizLcRand, ThreadsDrawFromTheirOwnGenerators) {
  std::uint8_t first[32];
  std::uint8_t second[32];
  std::thread a([&first] { RAND_bytes(first, sizeof first); });
  std::thread b([&second] { RAND_bytes(second, sizeof second); });
  a.join();
  b.join();
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

}  // namespace
