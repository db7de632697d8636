// EC keys: reference counting, the setters' refusals and what they keep,
// the consistency checks, generation, and the method's hooks.
#include <functional>
#include <vector>

#include "crypto/qiz-lc/crypto/engine/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/ec_key_internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_key_testing.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace {

using namespace qiz_lc_ec_testing;
using Errors = std::pair<std::uint32_t, std::uint32_t>;

constexpr Errors kNoError{0, 0};

Errors ec_error(int reason) { return one_error(ERR_LIB_EC, reason); }

BnPtr bn_word(BN_ULONG value) {
  BnPtr bn(BN_new());
  EXPECT_TRUE(BN_set_word(bn.get(), value));
  return bn;
}

// A P-256 key with private scalar 2 and public point 2G.
KeyPtr p256_key() {
  const BnPtr two = bn_word(2);
  return key_from_private(EC_group_p256(), two.get());
}

TEST(QizLcEcKey, ReferencesAndFreeOfNull) {
  EC_KEY_free(nullptr);
  EC_KEY* key = EC_KEY_new();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EC_KEY_up_ref(key), 1);
  EC_KEY_free(key);
  // Still alive (ASan would report the use otherwise).
  EXPECT_EQ(EC_KEY_get0_group(key), nullptr);
  EXPECT_EQ(EC_KEY_get_enc_flags(key), 0u);
  EC_KEY_free(key);
}

// Each case acts on a fresh P-256 key holding d = 2 and Q = 2G, then states
// the result, the queued errors, and whether the old key parts stayed.
TEST(QizLcEcKey, SettersAndChecksRefuseWithExactCodes) {
  const EC_GROUP* p256 = EC_group_p256();
  const BnPtr n(BN_dup(EC_GROUP_get0_order(p256))), zero = bn_word(0), three = bn_word(3);
  BnPtr minus_one = bn_word(1);
  BN_set_negative(minus_one.get(), 1);
  const PointPtr infinity(EC_POINT_new(p256));
  const PointPtr other_curve(EC_POINT_dup(EC_GROUP_get0_generator(EC_group_p384()), EC_group_p384()));
  struct Case {
    const char* what;
    std::function<int(EC_KEY*)> act;
    int result;
    Errors errors;
    bool keeps_parts;
  };
  const Case cases[] = {
      {"the same group again", [&](EC_KEY* k) { return EC_KEY_set_group(k, p256); }, 1, kNoError, true},
      {"a second group", [&](EC_KEY* k) { return EC_KEY_set_group(k, EC_group_p384()); }, 0,
       ec_error(EC_R_GROUP_MISMATCH), true},
      {"private key 0", [&](EC_KEY* k) { return EC_KEY_set_private_key(k, zero.get()); }, 0,
       ec_error(EC_R_INVALID_PRIVATE_KEY), true},
      {"private key n",
       [&](EC_KEY* k) { return EC_KEY_set_private_key(k, n.get()); },
       0,
       {ERR_PACK(ERR_LIB_EC, EC_R_INVALID_SCALAR), ERR_PACK(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY)},
       true},
      {"private key -1",
       [&](EC_KEY* k) { return EC_KEY_set_private_key(k, minus_one.get()); },
       0,
       {ERR_PACK(ERR_LIB_BN, BN_R_NEGATIVE_NUMBER), ERR_PACK(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY)},
       true},
      {"public key at infinity", [&](EC_KEY* k) { return EC_KEY_set_public_key(k, infinity.get()); }, 0,
       ec_error(EC_R_POINT_AT_INFINITY), true},
      {"public key on another curve",
       [&](EC_KEY* k) { return EC_KEY_set_public_key(k, other_curve.get()); },
       0,
       {ERR_PACK(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS), ERR_PACK(ERR_LIB_EC, EC_R_GROUP_MISMATCH)},
       true},
      {"no public key clears it", [&](EC_KEY* k) { return EC_KEY_set_public_key(k, nullptr); }, 0, kNoError, false},
      {"check after the private key was replaced",
       [&](EC_KEY* k) { return EC_KEY_set_private_key(k, three.get()) && EC_KEY_check_key(k); }, 0,
       ec_error(EC_R_INVALID_PRIVATE_KEY), false},
      {"check of a consistent key", [&](EC_KEY* k) { return EC_KEY_check_fips(k); }, 1, kNoError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyPtr key = p256_key();
    ASSERT_NE(key, nullptr);
    const BnPtr old_priv(BN_dup(EC_KEY_get0_private_key(key.get())));
    const PointPtr old_pub(EC_POINT_dup(EC_KEY_get0_public_key(key.get()), p256));
    EXPECT_EQ(c.act(key.get()), c.result);
    EXPECT_EQ(take_errors(), c.errors);
    EXPECT_EQ(EC_KEY_get0_group(key.get()), p256);
    const EC_POINT* pub = EC_KEY_get0_public_key(key.get());
    const bool kept = BN_cmp(EC_KEY_get0_private_key(key.get()), old_priv.get()) == 0 && pub != nullptr &&
                      EC_POINT_cmp(p256, pub, old_pub.get(), nullptr) == 0;
    EXPECT_EQ(kept, c.keeps_parts);
  }
}

TEST(QizLcEcKey, KeyPartsNeedAGroup) {
  const KeyPtr key(EC_KEY_new());
  const BnPtr one = bn_word(1);
  EXPECT_FALSE(EC_KEY_set_private_key(key.get(), one.get()));
  EXPECT_EQ(take_errors(), ec_error(EC_R_MISSING_PARAMETERS));
  EXPECT_FALSE(EC_KEY_set_public_key(key.get(), EC_GROUP_get0_generator(EC_group_p256())));
  EXPECT_EQ(take_errors(), ec_error(EC_R_MISSING_PARAMETERS));
  EXPECT_FALSE(EC_KEY_check_key(key.get()));
  EXPECT_EQ(take_errors(), ec_error(ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_FALSE(EC_KEY_generate_key(key.get()));
  EXPECT_EQ(take_errors(), ec_error(ERR_R_PASSED_NULL_PARAMETER));
}

TEST(QizLcEcKey, SettingTheKeysOwnPublicPointKeepsIt) {
  const KeyPtr key = p256_key();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(EC_KEY_set_public_key(key.get(), EC_KEY_get0_public_key(key.get())));
  EXPECT_TRUE(EC_KEY_check_key(key.get()));
}

TEST(QizLcEcKey, AFailedPublicKeyCopyLeavesTheOldPoint) {
  const KeyPtr key = p256_key();
  ASSERT_NE(key, nullptr);
  const EC_POINT* old = EC_KEY_get0_public_key(key.get());
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_FALSE(EC_KEY_set_public_key(key.get(), EC_GROUP_get0_generator(EC_group_p256())));
  qiz::lc::mem::fail_nth_allocation(0);
  ERR_clear_error();
  EXPECT_EQ(EC_KEY_get0_public_key(key.get()), old);
  EXPECT_TRUE(EC_KEY_check_key(key.get()));
}

TEST(QizLcEcKey, GenerationGivesAConsistentPairOnEveryCurve) {
  for (const Curve& curve : kCurves) {
    SCOPED_TRACE(curve.name);
    const KeyPtr key = new_key(curve.get());
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(EC_KEY_generate_key_fips(key.get()));
    const BnPtr first(BN_dup(EC_KEY_get0_private_key(key.get())));
    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    EXPECT_NE(BN_cmp(first.get(), EC_KEY_get0_private_key(key.get())), 0);
    EXPECT_TRUE(EC_KEY_check_fips(key.get()));
  }
}

// A method that records its calls; flag 1 marks the key as opaque.
struct Recorder {
  static inline int init_result = 1;
  static inline std::vector<std::string> calls;
};

TEST(QizLcEcKey, EngineMethodHooksAndOpaqueKeys) {
  EC_KEY_METHOD method{};
  method.init = [](EC_KEY*) {
    Recorder::calls.push_back("init");
    return Recorder::init_result;
  };
  method.finish = [](EC_KEY*) { Recorder::calls.push_back("finish"); };
  method.flags = ECDSA_FLAG_OPAQUE;
  const ENGINE engine{nullptr, &method};
  Recorder::calls.clear();
  {
    const KeyPtr key(EC_KEY_new_method(&engine));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EC_KEY_is_opaque(key.get()), 1);
    ASSERT_TRUE(EC_KEY_set_group(key.get(), EC_group_p256()));
    EXPECT_FALSE(EC_KEY_check_fips(key.get()));
    EXPECT_EQ(take_errors(), ec_error(EC_R_PUBLIC_KEY_VALIDATION_FAILED));
  }
  EXPECT_EQ(Recorder::calls, (std::vector<std::string>{"init", "finish"}));
  Recorder::init_result = 0;
  EXPECT_EQ(EC_KEY_new_method(&engine), nullptr);
  Recorder::init_result = 1;
  const KeyPtr plain(EC_KEY_new_method(nullptr));
  EXPECT_EQ(EC_KEY_is_opaque(plain.get()), 0);
}

TEST(QizLcEcKey, FipsCheckAcceptsAPublicPointWithAnyZ) {
  // The generic method leaves 2G from the multiplication unnormalised (P-256's
  // own method normalises it); the range check then has no affine
  // coordinates to test and is skipped.
  const GenericMethodGroup group(EC_group_p256());
  const BnPtr two = bn_word(2);
  const KeyPtr key = key_from_private(group.get(), two.get());
  ASSERT_NE(key, nullptr);
  ASSERT_FALSE(qiz::lc::ec::ec_felem_equal(group.get(), &key->pub_key->raw.Z, qiz::lc::ec::ec_felem_one(group.get())));
  EXPECT_TRUE(EC_KEY_check_fips(key.get()));
  const BnPtr x(BN_new()), y(BN_new());
  ASSERT_TRUE(
      EC_POINT_get_affine_coordinates_GFp(group.get(), EC_KEY_get0_public_key(key.get()), x.get(), y.get(), nullptr));
  const KeyPtr affine = key_from_public(group.get(), x.get(), y.get());
  ASSERT_NE(affine, nullptr);
  EXPECT_TRUE(EC_KEY_check_fips(affine.get()));
}

TEST(QizLcEcKey, GenerationRefusesAnOrderShorterThan160Bits) {
  EC_GROUP* group = qiz::lc::ec::ec_group_new_generic_copy(EC_group_p224());
  ASSERT_NE(group, nullptr);
  // Cut to 128 bits: only the order's length is read before the refusal.
  group->order.N.width = 2;
  {
    const KeyPtr key = new_key(group);
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(EC_KEY_generate_key(key.get()));
    EXPECT_EQ(take_errors(), ec_error(EC_R_INVALID_GROUP_ORDER));
    EXPECT_EQ(EC_KEY_get0_private_key(key.get()), nullptr);
    EXPECT_EQ(EC_KEY_get0_public_key(key.get()), nullptr);
  }
  EC_GROUP_free(group);
}

}  // namespace
