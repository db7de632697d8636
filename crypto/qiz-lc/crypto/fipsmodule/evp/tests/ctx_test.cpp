// Operation contexts: method lookup, the order of the control checks,
// preparation and use, and duplication under allocation failure.
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/release_watch.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::hex;

TEST(QizLcEvpCtx, EveryKeyTypeHasAMethod) {
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_HKDF, EVP_PKEY_HMAC, EVP_PKEY_ED25519,
                   EVP_PKEY_KEM, EVP_PKEY_PQDSA, EVP_PKEY_ED25519PH, EVP_PKEY_X25519, EVP_PKEY_DH, EVP_PKEY_DSA}) {
    SCOPED_TRACE(type);
    const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->pmeth->pkey_id, type);
    EXPECT_EQ(ctx->pkey, nullptr);
    EXPECT_EQ(ctx->operation, EVP_PKEY_OP_UNDEFINED);
  }
}

TEST(QizLcEvpCtx, AnUnknownTypeIsReportedWithItsNumber) {
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_CTX_new_id(1234, nullptr), nullptr);
  EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_UNSUPPORTED_ALGORITHM));
  EXPECT_EQ(last_error_data(), "algorithm 1234");
  ERR_clear_error();
}

// A method that signs and verifies anything, for the checks no built
// method can reach yet.
int sign_anything(EVP_PKEY_CTX*, std::uint8_t*, std::size_t* sig_len, const std::uint8_t*, std::size_t) {
  *sig_len = 1;
  return 1;
}
int verify_anything(EVP_PKEY_CTX*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) { return 1; }

EVP_PKEY_METHOD signing_method() {
  EVP_PKEY_METHOD method{};
  method.pkey_id = NID_undef;
  method.sign = sign_anything;
  method.verify = verify_anything;
  return method;
}
const EVP_PKEY_METHOD kSigningMethod = signing_method();

UniquePkeyCtx new_ctx(int type) {
  if (type != NID_undef) {
    return UniquePkeyCtx(EVP_PKEY_CTX_new_id(type, nullptr));
  }
  auto* ctx = static_cast<EVP_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EVP_PKEY_CTX)));
  if (ctx != nullptr) {
    ctx->pmeth = &kSigningMethod;
  }
  return UniquePkeyCtx(ctx);
}

struct CtxRefusal {
  const char* name;
  int type;  // NID_undef: the signing method above
  int (*call)(EVP_PKEY_CTX* ctx);
  std::uint32_t error;
  int operation_after;
};

void PrintTo(const CtxRefusal& refusal, std::ostream* out) { *out << refusal.name; }

const CtxRefusal kCtxRefusals[] = {
    {"SignOnAContextPreparedForVerify", NID_undef,
     [](EVP_PKEY_CTX* ctx) {
       std::size_t len = 0;
       return EVP_PKEY_verify_init(ctx) == 1 ? EVP_PKEY_sign(ctx, nullptr, &len, nullptr, 0) : -1;
     },
     evp_error(EVP_R_OPERATION_NOT_INITIALIZED), EVP_PKEY_OP_VERIFY},
    {"ControlBeforePreparation", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY); },
     evp_error(EVP_R_NO_OPERATION_SET), EVP_PKEY_OP_UNDEFINED},
    {"ControlForAnotherOperation", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) {
       return EVP_PKEY_derive_init(ctx) == 1 ? EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) : -1;
     },
     evp_error(EVP_R_INVALID_OPERATION), EVP_PKEY_OP_DERIVE},
    {"RsaControlOnHkdf", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_derive_init(ctx) == 1 ? EVP_PKEY_CTX_set_rsa_padding(ctx, 1) : -1; },
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), EVP_PKEY_OP_DERIVE},
    {"HkdfControlOnHmac", EVP_PKEY_HMAC,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_keygen_init(ctx) == 1 ? EVP_PKEY_CTX_hkdf_mode(ctx, 0) : -1; },
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), EVP_PKEY_OP_KEYGEN},
    {"ControlOfAMethodWithoutControls", EVP_PKEY_ED25519,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_MD, 0, nullptr); },
     evp_error(EVP_R_COMMAND_NOT_SUPPORTED), EVP_PKEY_OP_UNDEFINED},
    {"PreparingAnOperationTheMethodLacks", EVP_PKEY_HKDF, EVP_PKEY_sign_init,
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), EVP_PKEY_OP_UNDEFINED},
    {"PreparingKeepsTheEarlierOperation", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_derive_init(ctx) == 1 ? EVP_PKEY_keygen_init(ctx) : -1; },
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), EVP_PKEY_OP_DERIVE},
    {"KeygenUnprepared", EVP_PKEY_HMAC,
     [](EVP_PKEY_CTX* ctx) {
       EVP_PKEY* key = nullptr;
       return EVP_PKEY_keygen(ctx, &key);
     },
     evp_error(EVP_R_OPERATION_NOT_INITIALIZED), EVP_PKEY_OP_UNDEFINED},
    {"AnOperationTheMethodLacks", EVP_PKEY_DSA, EVP_PKEY_derive_init,
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), EVP_PKEY_OP_UNDEFINED},
    {"PeerBeforePreparation", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) {
       const UniquePkey peer(EVP_PKEY_new());
       return EVP_PKEY_derive_set_peer(ctx, peer.get());
     },
     evp_error(EVP_R_OPERATION_NOT_INITIALIZED), EVP_PKEY_OP_UNDEFINED},
    {"PeerForAMethodThatTakesNone", EVP_PKEY_HKDF,
     [](EVP_PKEY_CTX* ctx) {
       const UniquePkey peer(EVP_PKEY_new());
       return EVP_PKEY_derive_init(ctx) == 1 ? EVP_PKEY_derive_set_peer(ctx, peer.get()) : -1;
     },
     evp_error(EVP_R_COMMAND_NOT_SUPPORTED), EVP_PKEY_OP_DERIVE},
    {"HmacUnknownCommand", EVP_PKEY_HMAC,
     [](EVP_PKEY_CTX* ctx) {
       return EVP_PKEY_keygen_init(ctx) == 1 ? EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_HKDF_KEY, 0, nullptr) : -1;
     },
     evp_error(EVP_R_COMMAND_NOT_SUPPORTED), EVP_PKEY_OP_KEYGEN},
};

class QizLcEvpCtxRefusal : public ::testing::TestWithParam<CtxRefusal> {};

TEST_P(QizLcEvpCtxRefusal, FailsWithItsReasonAndKeepsTheOperation) {
  const UniquePkeyCtx ctx = new_ctx(GetParam().type);
  ASSERT_TRUE(ctx);
  ERR_clear_error();
  EXPECT_LE(GetParam().call(ctx.get()), 0);
  EXPECT_EQ(ERR_peek_last_error(), GetParam().error);
  EXPECT_EQ(ctx->operation, GetParam().operation_after);
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpCtx, QizLcEvpCtxRefusal, ::testing::ValuesIn(kCtxRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

UniquePkeyCtx full_hkdf_ctx() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const char* const controls[][2] = {{"md", "SHA256"}, {"key", "input key"}, {"salt", "salt"}, {"info", "info"}};
  if (!ctx || !EVP_PKEY_derive_init(ctx.get())) {
    return nullptr;
  }
  for (const auto& control : controls) {
    if (EVP_PKEY_CTX_ctrl_str(ctx.get(), control[0], control[1]) != 1) {
      return nullptr;
    }
  }
  return ctx;
}

UniquePkeyCtx keyed_hmac_ctx() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || EVP_PKEY_CTX_ctrl_str(ctx.get(), "key", "mac key") != 1) {
    return nullptr;
  }
  return ctx;
}

// An exponent and an OAEP label, each duplicated by the copy.
UniquePkeyCtx rsa_ctx_with_label() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_pubexp", "3") != 1) {
    return nullptr;
  }
  ctx->operation = EVP_PKEY_OP_ENCRYPT;
  if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "oaep") != 1 ||
      EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_label", "0102") != 1) {
    return nullptr;
  }
  return ctx;
}

UniquePkeyCtx empty_hkdf_ctx() { return UniquePkeyCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr)); }

struct DupCase {
  const char* name;
  UniquePkeyCtx (*make)();
};

void PrintTo(const DupCase& dup_case, std::ostream* out) { *out << dup_case.name; }

const DupCase kDupCases[] = {{"Hkdf", full_hkdf_ctx}, {"EmptyHkdf", empty_hkdf_ctx}, {"Hmac", keyed_hmac_ctx},
                             {"RsaWithLabel", rsa_ctx_with_label}};

class QizLcEvpCtxDup : public ::testing::TestWithParam<DupCase> {};

// Every allocation of the copy fails in turn: each failure reports the
// copy step and gives back every block the copy had taken, then the copy
// succeeds once no allocation fails.
TEST_P(QizLcEvpCtxDup, EveryAllocationFailureLeavesNothingBehind) {
  const UniquePkeyCtx ctx = GetParam().make();
  ASSERT_TRUE(ctx);
  ReleaseWatch watch;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20u);
    ERR_clear_error();
    const std::size_t allocations_before = mem::allocation_count();
    const std::size_t releases_before = ReleaseWatch::release_count();
    mem::fail_nth_allocation(n);
    EVP_PKEY_CTX* copy = EVP_PKEY_CTX_dup(ctx.get());
    const std::size_t allocations = mem::allocation_count() - allocations_before;
    mem::fail_nth_allocation(0);
    if (copy != nullptr) {
      EXPECT_LT(allocations, n);
      EVP_PKEY_CTX_free(copy);
      break;
    }
    const std::size_t succeeded = allocations - 1;
    EXPECT_EQ(ReleaseWatch::release_count() - releases_before, succeeded);
    if (n > 1) {
      EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_METHOD_STEP_FAILED));
    }
  }
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpCtx, QizLcEvpCtxDup, ::testing::ValuesIn(kDupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiz::lc::evp_testing
