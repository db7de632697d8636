// X25519 and the Edwards25519 base multiplication against libsodium over
// 1,000 random inputs each: crypto_scalarmult (shared secrets),
// crypto_scalarmult_base (public values) and
// crypto_scalarmult_ed25519_base_noclamp (reduced scalars).
#include <sodium.h>

#include <array>
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/curve25519.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/curve_testing.hpp"

namespace {

using qiz::lc::curve25519_testing::Bytes32;
constexpr int kRounds = 1000;
using qiz::lc::curve25519_testing::random_bytes32;

// sodium_init has to run before other libsodium calls. It returns 0 the first time, 1 if the
// library is already initialised and -1 on failure, so the second suite sharing this fixture
// passes as well.
class SodiumPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};
using QizLcX25519Sodium = SodiumPeer;
using QizLcEd25519BaseMultSodium = SodiumPeer;

TEST_F(QizLcX25519Sodium, SharedSecretsAndPublicValuesAgree) {
  // Fixed seeds make a failing round repeatable.
  std::mt19937_64 rng(1);
  for (int i = 0; i < kRounds; ++i) {
    const Bytes32 k = random_bytes32(rng);
    Bytes32 peer = random_bytes32(rng);
    peer[31] &= 0x7f;  // libsodium ignores bit 255 as well; keep the inputs plain
    Bytes32 ours_public, sodium_public, ours_shared, sodium_shared;
    X25519_public_from_private(ours_public.data(), k.data());
    ASSERT_EQ(crypto_scalarmult_base(sodium_public.data(), k.data()), 0);
    EXPECT_EQ(ours_public, sodium_public);
    const int ours = X25519(ours_shared.data(), k.data(), peer.data());
    const int sodium = crypto_scalarmult(sodium_shared.data(), k.data(), peer.data());
    // The conventions are opposite: X25519 returns 1 for success, crypto_scalarmult returns 0. The
    // outputs are compared whatever both return.
    EXPECT_EQ(ours, sodium == 0 ? 1 : 0);
    EXPECT_EQ(ours_shared, sodium_shared);
  }
}

TEST_F(QizLcEd25519BaseMultSodium, MultiplesOfReducedScalarsAgree) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < kRounds; ++i) {
    Bytes32 n = random_bytes32(rng);
    // The reduction reads 64 little-endian bytes. With the upper 32 zero the input is still the
    // value of n, and n is overwritten with its residue modulo the group order.
    std::array<std::uint8_t, 64> wide{};
    std::copy(n.begin(), n.end(), wide.begin());
    crypto_core_ed25519_scalar_reduce(n.data(), wide.data());
    qiz::lc::curve25519::ed25519_affine_point point;
    qiz::lc::curve25519::ed25519_base_mult_alt(&point, n.data());
    Bytes32 ours, sodium;
    qiz::lc::curve25519::ed25519_point_encode(ours.data(), point);
    // The noclamp variant does not set or clear the low bits as clamping does, so both sides
    // multiply by the same n. It fails for a zero scalar, which a random draw will practically not
    // give.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sodium.data(), n.data()), 0);
    EXPECT_EQ(ours, sodium);
  }
}

}  // namespace
