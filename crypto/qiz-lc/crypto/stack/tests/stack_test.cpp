#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/stack.h>

#include "crypto/qiz-lc/crypto/stack/internal.hpp"

namespace {

int values[10];

void* v(int i) { return &values[i]; }

std::vector<void*> contents(const OPENSSL_STACK* sk) {
  std::vector<void*> out;
  for (size_t i = 0; i < OPENSSL_sk_num(sk); ++i) {
    out.push_back(OPENSSL_sk_value(sk, i));
  }
  return out;
}

int compare(const void* const* a, const void* const* b) { return *a < *b ? -1 : *a > *b; }

TEST(QizLcStack, CapacityStaysAboveTheCount) {
  OPENSSL_STACK* sk = OPENSSL_sk_new_null();
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->num_alloc, 4u);
  const size_t capacity_after_push[] = {4, 4, 4, 8, 8, 8, 8, 16};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(OPENSSL_sk_push(sk, v(static_cast<int>(i))), i + 1);
    EXPECT_EQ(sk->num_alloc, capacity_after_push[i]) << "push " << i + 1;
    EXPECT_GT(sk->num_alloc, sk->num);
  }
  OPENSSL_sk_free(sk);
}

TEST(QizLcStack, InsertShiftsOrAppends) {
  struct Case {
    size_t where;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {0, {9, 0, 1, 2}},
      {1, {0, 9, 1, 2}},
      {2, {0, 1, 9, 2}},
      {3, {0, 1, 2, 9}},
      {10, {0, 1, 2, 9}},
  };
  for (const Case& c : cases) {
    OPENSSL_STACK* sk = OPENSSL_sk_new_null();
    for (int i = 0; i < 3; ++i) {
      OPENSSL_sk_push(sk, v(i));
    }
    EXPECT_EQ(OPENSSL_sk_insert(sk, v(9), c.where), 4u);
    std::vector<void*> expected;
    for (int i : c.expected) {
      expected.push_back(v(i));
    }
    EXPECT_EQ(contents(sk), expected) << "where " << c.where;
    OPENSSL_sk_free(sk);
  }
}

TEST(QizLcStack, ValueOutOfRangeAndNullStacks) {
  OPENSSL_STACK* sk = OPENSSL_sk_new_null();
  OPENSSL_sk_push(sk, v(0));
  EXPECT_EQ(OPENSSL_sk_value(sk, 0), v(0));
  EXPECT_EQ(OPENSSL_sk_value(sk, 1), nullptr);
  EXPECT_EQ(OPENSSL_sk_num(nullptr), 0u);
  EXPECT_EQ(OPENSSL_sk_value(nullptr, 0), nullptr);
  EXPECT_EQ(OPENSSL_sk_insert(nullptr, v(0), 0), 0u);
  EXPECT_EQ(OPENSSL_sk_dup(nullptr), nullptr);
  OPENSSL_sk_free(nullptr);
  OPENSSL_sk_pop_free_ex(nullptr, nullptr, nullptr);
  OPENSSL_sk_free(sk);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QizLcStack, InsertionClearsTheSortedFlagAndDupKeepsEverything) {
  OPENSSL_STACK* sk = OPENSSL_sk_new(compare);
  for (int i = 0; i < 5; ++i) {
    OPENSSL_sk_push(sk, v(i));
  }
  sk->sorted = 1;
  OPENSSL_STACK* copy = OPENSSL_sk_dup(sk);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->num, 5u);
  EXPECT_EQ(copy->num_alloc, 8u);
  EXPECT_EQ(copy->sorted, 1);
  EXPECT_EQ(copy->comp, &compare);
  EXPECT_NE(copy->data, sk->data);
  EXPECT_EQ(contents(copy), contents(sk));
  OPENSSL_sk_push(copy, v(5));
  EXPECT_EQ(copy->sorted, 0);
  EXPECT_EQ(OPENSSL_sk_num(sk), 5u);
  OPENSSL_sk_free(copy);
  OPENSSL_sk_free(sk);
}

std::vector<void*> freed;

void record_free(void* element) { freed.push_back(element); }

void call_free(OPENSSL_sk_free_func free_func, void* element) { free_func(element); }

TEST(QizLcStack, PopFreeSkipsNullElementsInIndexOrder) {
  OPENSSL_STACK* sk = OPENSSL_sk_new_null();
  for (void* p : {v(0), static_cast<void*>(nullptr), v(2), static_cast<void*>(nullptr), v(4)}) {
    OPENSSL_sk_push(sk, p);
  }
  freed.clear();
  OPENSSL_sk_pop_free_ex(sk, call_free, record_free);
  EXPECT_EQ(freed, (std::vector<void*>{v(0), v(2), v(4)}));
}

TEST(QizLcStack, OwnsHeapElementsOnlyThroughPopFree) {
  OPENSSL_STACK* sk = OPENSSL_sk_new_null();
  for (int i = 0; i < 20; ++i) {
    ASSERT_NE(OPENSSL_sk_push(sk, OPENSSL_malloc(16)), 0u);
  }
  // Leak checking catches an element left behind.
  OPENSSL_sk_pop_free_ex(sk, call_free, OPENSSL_free);
}

}  // namespace
