#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/engine/internal.hpp"

namespace {

TEST(QizLcEngine, GettersReturnTheMethodsOrNullWithoutAnEngine) {
  EXPECT_EQ(ENGINE_get_RSA_method(nullptr), nullptr);
  EXPECT_EQ(ENGINE_get_EC(nullptr), nullptr);
  auto* rsa = reinterpret_cast<RSA_METHOD*>(0x1000);
  auto* ec = reinterpret_cast<EC_KEY_METHOD*>(0x2000);
  const ENGINE engine{rsa, ec};
  EXPECT_EQ(ENGINE_get_RSA_method(&engine), rsa);
  EXPECT_EQ(ENGINE_get_EC(&engine), ec);
}

}  // namespace
