// Every operation on a context made from the key type alone, as key
// generation starts, fails with its reason and reads no key: one row per
// key type, one column per operation that would use the context's key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/ecdsa.h>
#include <qiz-lc/nid.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"

namespace qiz::lc::evp_testing {
namespace {

using Prepare = int (*)(EVP_PKEY_CTX* ctx);

// Large enough for every output: an ML-DSA-87 signature is 4627 bytes.
constexpr size_t kOutLen = 8192;
// An ML-KEM-768 ciphertext's length, so decapsulation gets as far as the key.
constexpr size_t kInLen = 1088;
// A DER ECDSA pair (1, 1), so EC verification gets as far as the key.
constexpr std::uint8_t kSignature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
// An Ed25519 signature's length, so Ed25519 verification gets as far as the key.
constexpr std::uint8_t kEd25519Signature[64] = {};
constexpr size_t kDigestLen = 64;

struct Buffers {
  Bytes out = Bytes(kOutLen);
  Bytes secret = Bytes(kOutLen);
  Bytes in = Bytes(kInLen, 0x5a);
  size_t out_len = kOutLen;
  size_t secret_len = kOutLen;
  // What the verifications are given, the row's.
  std::span<const std::uint8_t> signature;
};

struct Operation {
  const char* name;
  // Null for the operations with an entry of their own, which report a
  // missing slot themselves. The others run their method's slot on a context
  // set to the operation, as an entry would.
  bool (*has_slot)(const EVP_PKEY_METHOD& method);
  int (*run)(EVP_PKEY_CTX* ctx, Buffers& b);
};

const Operation kOperations[] = {
    {"Sign", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_sign_init(ctx) && EVP_PKEY_sign(ctx, b.out.data(), &b.out_len, b.in.data(), kDigestLen);
     }},
    {"Verify", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_verify_init(ctx) &&
              EVP_PKEY_verify(ctx, b.signature.data(), b.signature.size(), b.in.data(), kDigestLen);
     }},
    {"VerifyRecover", [](const EVP_PKEY_METHOD& m) { return m.verify_recover != nullptr; },
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       ctx->operation = EVP_PKEY_OP_VERIFYRECOVER;
       return ctx->pmeth->verify_recover(ctx, b.out.data(), &b.out_len, b.signature.data(), b.signature.size());
     }},
    {"Encrypt", [](const EVP_PKEY_METHOD& m) { return m.encrypt != nullptr; },
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       ctx->operation = EVP_PKEY_OP_ENCRYPT;
       return ctx->pmeth->encrypt(ctx, b.out.data(), &b.out_len, b.in.data(), 32);
     }},
    {"Decrypt", [](const EVP_PKEY_METHOD& m) { return m.decrypt != nullptr; },
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       ctx->operation = EVP_PKEY_OP_DECRYPT;
       return ctx->pmeth->decrypt(ctx, b.out.data(), &b.out_len, b.in.data(), 256);
     }},
    // DigestSign and DigestVerify call these for keys that take the whole
    // message.
    {"SignMessage", [](const EVP_PKEY_METHOD& m) { return m.sign_message != nullptr; },
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_sign_init(ctx) && ctx->pmeth->sign_message(ctx, b.out.data(), &b.out_len, b.in.data(), 32);
     }},
    {"VerifyMessage", [](const EVP_PKEY_METHOD& m) { return m.verify_message != nullptr; },
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_verify_init(ctx) &&
              ctx->pmeth->verify_message(ctx, b.signature.data(), b.signature.size(), b.in.data(), 32);
     }},
    {"Derive", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_derive_init(ctx) && EVP_PKEY_derive(ctx, b.out.data(), &b.out_len);
     }},
    {"SetPeer", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers&) -> int {
       const UniquePkey peer(EVP_PKEY_new());
       return EVP_PKEY_derive_init(ctx) && EVP_PKEY_derive_set_peer(ctx, peer.get());
     }},
    {"Encapsulate", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_encapsulate(ctx, b.out.data(), &b.out_len, b.secret.data(), &b.secret_len);
     }},
    {"Decapsulate", nullptr,
     [](EVP_PKEY_CTX* ctx, Buffers& b) -> int {
       return EVP_PKEY_decapsulate(ctx, b.secret.data(), &b.secret_len, b.in.data(), kInLen);
     }},
};
constexpr size_t kOperationCount = std::size(kOperations);

// The reason each cell fails with.
constexpr std::uint32_t kNoSlot = 0;  // an operation without an entry, absent from the method
constexpr std::uint32_t kNoArgument = ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
constexpr std::uint32_t kUnsupported = evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
constexpr std::uint32_t kNoKey = evp_error(EVP_R_NO_KEY_SET);
constexpr std::uint32_t kKeysNotSet = evp_error(EVP_R_KEYS_NOT_SET);
constexpr std::uint32_t kNotItsKey = evp_error(EVP_R_OPERATION_NOT_INITIALIZED);
constexpr std::uint32_t kNotPrivate = evp_error(EVP_R_NOT_A_PRIVATE_KEY);
constexpr std::uint32_t kBadSignature = evp_error(EVP_R_INVALID_SIGNATURE);
constexpr std::uint32_t kNoControl = evp_error(EVP_R_COMMAND_NOT_SUPPORTED);
constexpr std::uint32_t kEcdsaMissing = ERR_PACK(ERR_LIB_ECDSA, ECDSA_R_MISSING_PARAMETERS);

struct KeylessRow {
  const char* name;
  int type;
  // Settles what the operations need besides a key; null when nothing.
  Prepare settings;
  // In the order of kOperations.
  std::array<std::uint32_t, kOperationCount> reasons;
  // What verifications are given: one the type could accept but for the key.
  std::span<const std::uint8_t> signature = kSignature;
};

void PrintTo(const KeylessRow& row, std::ostream* out) { *out << row.name; }

// Shorthands for the table's most frequent cells.
constexpr std::uint32_t kU = kUnsupported;
constexpr std::uint32_t kN = kNoSlot;

// Columns: Sign, Verify, VerifyRecover, Encrypt, Decrypt, SignMessage,
// VerifyMessage, Derive, SetPeer, Encapsulate, Decapsulate.
const KeylessRow kKeylessRows[] = {
    {"Rsa", EVP_PKEY_RSA, nullptr, {kNoArgument, kNoKey, kNoKey, kNoKey, kNoKey, kN, kN, kU, kU, kU, kU}},
    {"RsaPss", EVP_PKEY_RSA_PSS, nullptr, {kNoKey, kNoKey, kN, kN, kN, kN, kN, kU, kU, kU, kU}},
    {"Ec", EVP_PKEY_EC, nullptr, {kNoArgument, kEcdsaMissing, kN, kN, kN, kN, kN, kKeysNotSet, kNoKey, kU, kU}},
    // With a digest, so that derivation gets as far as the key.
    {"Hkdf",
     EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) -> int { return EVP_PKEY_derive_init(ctx) && EVP_PKEY_CTX_ctrl_str(ctx, "md", "SHA256"); },
     {kU, kU, kN, kN, kN, kN, kN, kNoKey, kNoControl, kU, kU}},
    {"Hmac", EVP_PKEY_HMAC, nullptr, {kU, kU, kN, kN, kN, kN, kN, kU, kU, kU, kU}},
    {"Ed25519",
     EVP_PKEY_ED25519,
     nullptr,
     {kU, kU, kN, kN, kN, kNotPrivate, kBadSignature, kU, kU, kU, kU},
     kEd25519Signature},
    {"Ed25519ph",
     EVP_PKEY_ED25519PH,
     nullptr,
     {kNoArgument, kBadSignature, kN, kN, kN, kN, kN, kU, kU, kU, kU},
     kEd25519Signature},
    // With a parameter set, so that encapsulation gets as far as the key.
    {"MlKem",
     EVP_PKEY_KEM,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_kem_set_params(ctx, NID_MLKEM768); },
     {kU, kU, kN, kN, kN, kN, kN, kU, kU, kNotItsKey, kNotItsKey}},
    {"MlDsa", EVP_PKEY_PQDSA, nullptr, {kNoArgument, kNotItsKey, kN, kN, kN, kNotItsKey, kNotItsKey, kU, kU, kU, kU}},
    {"X25519", EVP_PKEY_X25519, nullptr, {kU, kU, kN, kN, kN, kN, kN, kKeysNotSet, kNoKey, kU, kU}},
    {"Dh", EVP_PKEY_DH, nullptr, {kU, kU, kN, kN, kN, kN, kN, kKeysNotSet, kNoKey, kU, kU}},
    {"Dsa", EVP_PKEY_DSA, nullptr, {kNoArgument, kNoArgument, kN, kN, kN, kN, kN, kU, kU, kU, kU}},
};

// Runs each operation the row's method has on a fresh context from make;
// its result and the reason it queued go to outcome.
template <typename Make, typename Outcome>
void run_each_operation(const KeylessRow& row, Make make, Outcome outcome) {
  for (size_t i = 0; i < kOperationCount; ++i) {
    const Operation& operation = kOperations[i];
    SCOPED_TRACE(operation.name);
    const UniquePkeyCtx ctx = make();
    ASSERT_TRUE(ctx);
    if (operation.has_slot != nullptr && !operation.has_slot(*ctx->pmeth)) {
      EXPECT_EQ(row.reasons[i], kNoSlot);
      continue;
    }
    Buffers buffers;
    buffers.signature = row.signature;
    ERR_clear_error();
    const int result = operation.run(ctx.get(), buffers);
    outcome(i, result, ERR_peek_last_error());
    ERR_clear_error();
  }
}

class QizLcEvpKeylessCtx : public ::testing::TestWithParam<KeylessRow> {};

TEST_P(QizLcEvpKeylessCtx, EveryOperationFailsWithItsReason) {
  const KeylessRow& row = GetParam();
  const auto make = [&row] {
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(row.type, nullptr));
    if (ctx && row.settings != nullptr && row.settings(ctx.get()) != 1) {
      ctx.reset();
    }
    return ctx;
  };
  run_each_operation(row, make, [&row](size_t i, int result, std::uint32_t reason) {
    EXPECT_EQ(result, 0);
    EXPECT_NE(row.reasons[i], kNoSlot);
    EXPECT_EQ(reason, row.reasons[i]);
  });
}

// A key object of the type that holds no key yet: the reasons may differ
// from the table's, as the key's type is known.
TEST_P(QizLcEvpKeylessCtx, AKeyObjectWithoutAKeyServesNothingEither) {
  const KeylessRow& row = GetParam();
  const UniquePkey empty(EVP_PKEY_new());
  if (row.type == EVP_PKEY_HKDF) {
    return;  // no key type of its own
  }
  ASSERT_EQ(EVP_PKEY_set_type(empty.get(), row.type), 1);
  const auto make = [&empty] { return UniquePkeyCtx(EVP_PKEY_CTX_new(empty.get(), nullptr)); };
  run_each_operation(row, make, [](size_t, int result, std::uint32_t reason) {
    EXPECT_EQ(result, 0);
    EXPECT_NE(reason, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(QizLcEvp, QizLcEvpKeylessCtx, ::testing::ValuesIn(kKeylessRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A method added later gets a row too: every type a context can be made
// from has one.
TEST(QizLcEvpKeylessCtxTable, EveryTypeWithAMethodHasARow) {
  for (int type = NID_undef; type <= 1024; ++type) {
    const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    const bool has_row = std::any_of(std::begin(kKeylessRows), std::end(kKeylessRows),
                                     [type](const KeylessRow& row) { return row.type == type; });
    EXPECT_EQ(ctx != nullptr, has_row) << type;
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace qiz::lc::evp_testing
