/*
 * Exercises the allocator from outside, by reading the size header in front of a payload and by
 * watching blocks on their way back to libc. The fixture installs record_release as the release
 * observer, which copies each freed block into the shared released record, where tests check its
 * size and zeroing. SetUp clears that record and the error queue, so counts and error checks start
 * from nothing.
 */
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace {

// Distance from the start of a block to its payload; the requested size is stored there as a
// uint64_t.
constexpr size_t kHeader = 8;

struct Released {
  std::vector<unsigned char> bytes;
  size_t count = 0;
};

// A global because ReleaseObserver is a plain function pointer with nowhere to carry a test's own
// state.
Released released;

void record_release(const void* block, size_t block_size) {
  const auto* p = static_cast<const unsigned char*>(block);
  // The bytes are copied because libc gets the block back once the observer returns; each release
  // replaces the previous copy, while count keeps adding up.
  released.bytes.assign(p, p + block_size);
  ++released.count;
}

// Watches what OPENSSL_free hands back to libc.
class QizLcAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    released = {};
    ERR_clear_error();
    qiz::lc::mem::set_release_observer(record_release);
  }
  void TearDown() override {
    qiz::lc::mem::set_release_observer(nullptr);
    qiz::lc::mem::fail_nth_allocation(0);
  }
};

uint64_t header_of(const void* payload) {
  uint64_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(payload) - kHeader, sizeof size);
  return size;
}

bool all_zero(const std::vector<unsigned char>& bytes) {
  for (unsigned char b : bytes) {
    if (b != 0) {
      return false;
    }
  }
  return true;
}

TEST_F(QizLcAlloc, HeaderRecordsTheSizeAndPayloadIsEightByteAligned) {
  for (size_t size : {0u, 1u, 7u, 8u, 100u, 4096u}) {
    void* p = OPENSSL_malloc(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(header_of(p), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    OPENSSL_free(p);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(QizLcAlloc, FreeWipesHeaderAndPayloadBeforeReleasing) {
  for (size_t size : {0u, 1u, 33u, 1000u}) {
    auto* p = static_cast<unsigned char*>(OPENSSL_malloc(size));
    ASSERT_NE(p, nullptr);
    // A non-zero fill makes a missed wipe visible in the recorded copy.
    std::memset(p, 0xa5, size);
    OPENSSL_free(p);
    ASSERT_EQ(released.bytes.size(), size + kHeader) << size;
    EXPECT_TRUE(all_zero(released.bytes)) << size;
  }
  EXPECT_EQ(released.count, 4u);
}

TEST_F(QizLcAlloc, FreeOfNullReleasesNothing) {
  OPENSSL_free(nullptr);
  EXPECT_EQ(released.count, 0u);
}

TEST_F(QizLcAlloc, SizesThatCannotCarryAHeaderFailWithoutReachingLibc) {
  // Adding the 8-byte header to SIZE_MAX - 7 wraps to 0, and to SIZE_MAX wraps to 7, so an
  // unchecked sum would ask for a tiny block.
  EXPECT_EQ(OPENSSL_malloc(SIZE_MAX - 7), nullptr);  // 2^64 - 8
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE));
  EXPECT_EQ(OPENSSL_zalloc(SIZE_MAX), nullptr);
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE));
}

TEST_F(QizLcAlloc, ZallocAndCallocZeroFill) {
  auto* z = static_cast<unsigned char*>(OPENSSL_zalloc(64));
  auto* c = static_cast<unsigned char*>(OPENSSL_calloc(8, 8));
  ASSERT_NE(z, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(header_of(c), 64u);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(z[i] | c[i], 0) << i;
  }
  OPENSSL_free(z);
  OPENSSL_free(c);
}

TEST_F(QizLcAlloc, CallocRefusesOverflowingProducts) {
  // Zero times any size is zero, so a huge element size alone is no overflow.
  void* empty = OPENSSL_calloc(0, uint64_t{1} << 63);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(header_of(empty), 0u);
  OPENSSL_free(empty);
  EXPECT_EQ(ERR_peek_error(), 0u);

  // 2^32 * 2^32 is 2^64, which wraps to 0 and would otherwise pass as an empty request.
  EXPECT_EQ(OPENSSL_calloc(uint64_t{1} << 32, uint64_t{1} << 32), nullptr);
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_OVERFLOW));
}

TEST_F(QizLcAlloc, ReallocAlwaysMovesKeepsThePrefixAndWipesTheOldBlock) {
  struct Case {
    size_t from;
    size_t to;
  };
  for (const Case c : {Case{16, 4}, Case{4, 16}, Case{10, 10}}) {
    auto* old_block = static_cast<unsigned char*>(OPENSSL_malloc(c.from));
    for (size_t i = 0; i < c.from; ++i) {
      old_block[i] = static_cast<unsigned char>(i + 1);
    }
    // Discards releases from earlier rounds, so a count of 1 below can only be the old block given
    // up by realloc.
    released = {};
    auto* moved = static_cast<unsigned char*>(OPENSSL_realloc(old_block, c.to));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(header_of(moved), c.to);
    for (size_t i = 0; i < std::min(c.from, c.to); ++i) {
      EXPECT_EQ(moved[i], i + 1) << c.from << "->" << c.to;
    }
    ASSERT_EQ(released.count, 1u);
    EXPECT_EQ(released.bytes.size(), c.from + kHeader);
    EXPECT_TRUE(all_zero(released.bytes));
    OPENSSL_free(moved);
  }
}

TEST_F(QizLcAlloc, ReallocFailureLeavesTheOldBlockUsable) {
  auto* p = static_cast<unsigned char*>(OPENSSL_malloc(3));
  std::memcpy(p, "abc", 3);
  EXPECT_EQ(OPENSSL_realloc(p, SIZE_MAX), nullptr);
  EXPECT_EQ(released.count, 0u);
  EXPECT_EQ(header_of(p), 3u);
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
  OPENSSL_free(p);
}

TEST_F(QizLcAlloc, ReallocOfNullAllocates) {
  void* p = OPENSSL_realloc(nullptr, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(header_of(p), 5u);
  OPENSSL_free(p);
}

TEST_F(QizLcAlloc, MemdupCopiesAndRefusesEmptyWithoutAnError) {
  const unsigned char data[] = {1, 2, 3};
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(data, sizeof data));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, data, sizeof data), 0);
  OPENSSL_free(copy);
  EXPECT_EQ(OPENSSL_memdup(data, 0), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace

TEST_F(QizLcAlloc, InjectedFailureHitsTheNthAllocationOfThisThreadOnly) {
  const size_t before = qiz::lc::mem::allocation_count();
  // Calls one and two succeed, the third fails and the fourth succeeds again.
  qiz::lc::mem::fail_nth_allocation(3);
  void* first = OPENSSL_malloc(1);
  void* second = OPENSSL_zalloc(1);
  // Joined before the third call here, so a countdown shared between threads would run out inside
  // this lambda.
  std::thread([] {
    void* elsewhere = OPENSSL_malloc(1);
    EXPECT_NE(elsewhere, nullptr);
    OPENSSL_free(elsewhere);
  }).join();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(OPENSSL_malloc(1), nullptr);
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE));
  void* after = OPENSSL_malloc(1);
  EXPECT_NE(after, nullptr);
  // The four are first, second, the failed call and after; the other thread's allocation is not
  // among them.
  EXPECT_EQ(qiz::lc::mem::allocation_count() - before, 4u);
  OPENSSL_free(first);
  OPENSSL_free(second);
  OPENSSL_free(after);
}
