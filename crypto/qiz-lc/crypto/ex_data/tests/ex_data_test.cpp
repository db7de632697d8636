#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/stack.h>

#include "crypto/qiz-lc/crypto/ex_data/internal.hpp"

namespace {

TEST(QizLcExData, EmptyFieldHasNoValues) {
  CRYPTO_EX_DATA ad;
  CRYPTO_new_ex_data(&ad);
  EXPECT_EQ(ad.sk, nullptr);
  for (int index : {-1, 0, 5}) {
    EXPECT_EQ(CRYPTO_get_ex_data(&ad, index), nullptr) << index;
  }
  CRYPTO_EX_DATA_CLASS no_callbacks = CRYPTO_EX_DATA_CLASS_INIT;
  CRYPTO_free_ex_data(&no_callbacks, nullptr, &ad);
}

struct Call {
  void* parent;
  void* ptr;
  int index;
  long argl;
};

std::vector<Call> calls;

void record(void* parent, void* ptr, CRYPTO_EX_DATA*, int index, long argl, void*) {
  calls.push_back({parent, ptr, index, argl});
}

TEST(QizLcExData, FreeRunsEachCallbackOverItsSlotAndReleasesTheList) {
  int a = 0;
  int b = 0;
  int owner = 0;
  CRYPTO_EX_DATA ad;
  CRYPTO_new_ex_data(&ad);
  ad.sk = OPENSSL_sk_new_null();
  OPENSSL_sk_push(ad.sk, &a);
  OPENSSL_sk_push(ad.sk, &b);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, -1), nullptr);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, 1), &b);
  EXPECT_EQ(CRYPTO_get_ex_data(&ad, 2), nullptr);

  CRYPTO_EX_DATA_FUNCS funcs[] = {{7, nullptr, record}, {8, nullptr, nullptr}, {9, nullptr, record}};
  CRYPTO_EX_DATA_CLASS ex_class = CRYPTO_EX_DATA_CLASS_INIT;
  ex_class.meth = OPENSSL_sk_new_null();
  for (auto& f : funcs) {
    OPENSSL_sk_push(ex_class.meth, &f);
  }
  calls.clear();
  CRYPTO_free_ex_data(&ex_class, &owner, &ad);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].parent, &owner);
  EXPECT_EQ(calls[0].ptr, &a);
  EXPECT_EQ(calls[0].index, 0);
  EXPECT_EQ(calls[0].argl, 7);
  // Slot 2 was never stored.
  EXPECT_EQ(calls[1].ptr, nullptr);
  EXPECT_EQ(calls[1].index, 2);
  EXPECT_EQ(ad.sk, nullptr);
  OPENSSL_sk_free(ex_class.meth);
}

}  // namespace
