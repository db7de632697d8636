#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/err/internal.hpp"

namespace {

class QizLcErrorQueue : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(QizLcErrorQueue, FreshThreadHasNothing) {
  std::thread([] {
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(ERR_peek_last_error(), 0u);
  }).join();
}

TEST_F(QizLcErrorQueue, PeeksSeeOldestAndNewestWithoutRemoving) {
  ERR_put_error(ERR_LIB_RSA, 0, 100, "a.cpp", 1);
  ERR_put_error(ERR_LIB_EC, 0, 101, "b.cpp", 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_RSA, 100));
    EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_EC, 101));
  }
}

TEST_F(QizLcErrorQueue, KeepsTheLastFifteenPushes) {
  struct Case {
    int pushes;
    int oldest_kept;  // reason of the oldest record left
  };
  for (const Case c : {Case{15, 1}, Case{16, 2}, Case{17, 3}, Case{40, 26}}) {
    ERR_clear_error();
    for (int reason = 1; reason <= c.pushes; ++reason) {
      ERR_put_error(ERR_LIB_DIGEST, 0, reason, __FILE__, __LINE__);
    }
    EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_DIGEST, c.oldest_kept)) << c.pushes;
    EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_DIGEST, c.pushes)) << c.pushes;
  }
  // The ring holds exactly the 15 newest, oldest first.
  auto* state = qiz::lc::err::thread_state();
  ASSERT_NE(state, nullptr);
  int expected = 26;
  for (unsigned i = (state->bottom + 1) % qiz::lc::err::kQueueSize;; i = (i + 1) % qiz::lc::err::kQueueSize) {
    EXPECT_EQ(state->errors[i].packed, ERR_PACK(ERR_LIB_DIGEST, expected));
    ++expected;
    if (i == state->top) {
      break;
    }
  }
  EXPECT_EQ(expected, 41);
}

TEST_F(QizLcErrorQueue, PacksLibraryAndTwelveBitReason) {
  struct Case {
    int library;
    int reason;
    uint32_t packed;
  };
  const Case cases[] = {
      {3, 110, (3u << 24) | 110},
      {14, 65, 0x0e000041},
      {30, 0x1fff, (30u << 24) | 0xfff},
      {31, 0x1000, 31u << 24},
  };
  for (const Case& c : cases) {
    ERR_put_error(c.library, 0, c.reason, __FILE__, __LINE__);
    const uint32_t packed = ERR_peek_last_error();
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(ERR_GET_LIB(packed), c.library);
    EXPECT_EQ(ERR_GET_REASON(packed), c.reason & 0xfff);
  }
}

TEST_F(QizLcErrorQueue, RecordsFileAndTruncatedLine) {
  static const char kFile[] = "here.cpp";
  ERR_put_error(ERR_LIB_EVP, 0, 120, kFile, 0x12345);
  const auto& record = qiz::lc::err::thread_state()->errors[qiz::lc::err::thread_state()->top];
  EXPECT_EQ(record.file, kFile);
  EXPECT_EQ(record.line, 0x2345);
}

TEST_F(QizLcErrorQueue, SystemLibraryWithoutReasonTakesErrno) {
  errno = ENOENT;
  ERR_put_error(ERR_LIB_SYS, 0, 0, __FILE__, __LINE__);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_SYS, ENOENT));
  errno = EACCES;
  ERR_put_error(ERR_LIB_SYS, 0, 7, __FILE__, __LINE__);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_SYS, 7));
}

TEST_F(QizLcErrorQueue, AttachedTextGoesToTheNewestRecordOnly) {
  ERR_add_error_dataf("algorithm %d", 6);  // empty queue: dropped, nothing leaks
  ERR_put_error(ERR_LIB_EVP, 0, 128, __FILE__, __LINE__);
  ERR_add_error_dataf("algorithm %d", 6);
  ERR_add_error_dataf("algorithm %d", 408);  // replaces the earlier text
  auto* state = qiz::lc::err::thread_state();
  EXPECT_STREQ(state->errors[state->top].data, "algorithm 408");
  // An overwritten record lets go of its text.
  for (int i = 0; i < 16; ++i) {
    ERR_put_error(ERR_LIB_EVP, 0, 1, __FILE__, __LINE__);
  }
  for (const auto& record : state->errors) {
    EXPECT_EQ(record.data, nullptr);
  }
}

TEST_F(QizLcErrorQueue, ClearEmptiesAndQueuesArePerThread) {
  ERR_put_error(ERR_LIB_BN, 0, 1, __FILE__, __LINE__);
  std::thread([] {
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_put_error(ERR_LIB_DH, 0, 2, __FILE__, __LINE__);
    ERR_add_error_dataf("freed with the thread");
  }).join();
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_BN, 1));
  ERR_clear_error();
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(ERR_peek_last_error(), 0u);
}

}  // namespace
