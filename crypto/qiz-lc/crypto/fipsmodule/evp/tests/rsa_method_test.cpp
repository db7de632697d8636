// The RSA and RSA-PSS operation methods: the controls' edge cases with their
// exact reasons, the output-buffer rule, key generation, duplicated contexts,
// and a published PKCS #1 v1.5 vector file through DigestVerify.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/pkey_ctx.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_labs_vectors.hpp"
#include "crypto/qiz-lc/crypto/rsa_extra/tests/vector_file.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::load_wycheproof;
using qiz_lc_rsa_testing::cavp_md;
using qiz_lc_rsa_testing::cavp_signatures;
using qiz_lc_rsa_testing::load_cavp_records;
using qiz_lc_rsa_testing::pem_body;
using qiz_lc_rsa_testing::read_vector_file;

// A 1024-bit RSA key and a 2048-bit RSA-PSS key restricted to SHA-256,
// MGF1-SHA-256 and salts of at least 32 bytes.
UniquePkey rsa_key() { return parse_private_key(read_vector_file("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der")); }
// This file is PEM, so its body is decoded to DER before parsing; the one above is DER already.
UniquePkey restricted_pss_key() {
  return parse_private_key(pem_body(read_vector_file("asymmetric/PKCS8/rsa_pss_2048_hash_mask_salt.pem")));
}

// In the EVP interface, -1 for the key type and the operation means no restriction, so the command
// goes on to the key's method. The typed EVP_PKEY_CTX_set functions do restrict the operation,
// which is why some cases below expect EVP_R_INVALID_OPERATION from them.
int ctrl(EVP_PKEY_CTX* ctx, int cmd, int p1, void* p2 = nullptr) { return EVP_PKEY_CTX_ctrl(ctx, -1, -1, cmd, p1, p2); }
// The control takes a plain void pointer, hence the cast. Passing null removes the digest, as the
// recovery test does.
int set_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) { return ctrl(ctx, EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(md)); }
// Null stands both for a refused control and for a context without a digest.
const EVP_MD* get_md(EVP_PKEY_CTX* ctx, int cmd) {
  const EVP_MD* md = nullptr;
  return ctrl(ctx, cmd, 0, &md) == 1 ? md : nullptr;
}
int get_int(EVP_PKEY_CTX* ctx, int cmd) {
  // Salt lengths of -1 and -2 have meanings of their own, so the failure value lies well outside
  // them.
  int value = -100;
  return ctrl(ctx, cmd, 0, &value) == 1 ? value : -100;
}

// Key generation from the context, the key released.
int keygen(EVP_PKEY_CTX* ctx) {
  // A refused generation leaves this null, and freeing null does nothing, so both outcomes share
  // one path.
  EVP_PKEY* generated = nullptr;
  const int result = EVP_PKEY_keygen(ctx, &generated);
  EVP_PKEY_free(generated);
  return result;
}

// Encryption, decryption and recovery have no preparing calls in this layer;
// the operation is set as they would set it.
template <int Operation>
int prepare_for(EVP_PKEY_CTX* ctx) {
  // The operation is a template argument so that each instance is a plain function with the same
  // signature as EVP_PKEY_sign_init and fits EdgeCase::prepare.
  ctx->operation = Operation;
  return 1;
}

// One call on a fresh context and what it must return. The key is a function, so it is loaded
// inside the running test and not while the table is initialised.
struct EdgeCase {
  const char* name;
  UniquePkey (*key)();
  int (*prepare)(EVP_PKEY_CTX*);
  // A case with several steps returns something other than its expected result when a setup step
  // fails, usually -1 where 0 is expected, so a broken setup cannot pass as the refusal under
  // test.
  std::function<int(EVP_PKEY_CTX*)> run;
  int result;
  int reason;  // the newest error; 0 for none
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

// Cases that expect 1 and compare values rely on true becoming 1. Those whose reason is 0 also
// require an empty error queue, so a refusal that reports nothing is told apart from one that
// does.
const EdgeCase kEdgeCases[] = {
    {"FreshContextPadsPkcs1", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PADDING); }, RSA_PKCS1_PADDING, 0},
    {"PssDefaultsTheDigestToSha1", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // No digest is set by hand, so both values read back come from switching to PSS.
       return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              get_md(ctx, EVP_PKEY_CTRL_GET_MD) == EVP_sha1() && get_md(ctx, EVP_PKEY_CTRL_GET_RSA_MGF1_MD) == EVP_sha1();
     },
     1, 0},
    {"OaepWhenSigning", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING); }, 0,
     EVP_R_INVALID_PADDING_MODE},
    {"UnknownPadding", rsa_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, 2); }, 0, EVP_R_INVALID_PADDING_MODE},
    {"Pkcs1OnAnRsaPssContext", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING); }, 0,
     EVP_R_INVALID_PADDING_MODE},
    {"NoPaddingWithADigest", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // The digest goes in first, so the padding control is the one that must refuse. The next
       // case reverses the order, and the digest control then refuses with a different reason.
       return set_md(ctx, EVP_sha256()) == 1 ? EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) : -1;
     },
     0, EVP_R_INVALID_PADDING_MODE},
    {"DigestWithNoPadding", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 ? set_md(ctx, EVP_sha256()) : -1;
     },
     0, EVP_R_INVALID_PADDING_CONTROL},
    {"SaltBelowMinusTwoReportsNothing", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // -1 and -2 are special salt values, so -3 is the first number below the accepted range.
       // PSS is set first, or the refusal would be about the padding.
       return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1
                  ? ctrl(ctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, -3)
                  : -1;
     },
     0, 0},
    {"SaltWithPkcs1", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 20); }, 0, EVP_R_INVALID_PSS_SALTLEN},
    {"Mgf1WithPkcs1", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(EVP_sha256())); }, 0,
     EVP_R_INVALID_MGF1_MD},
    {"KeygenBelow256Bits", rsa_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, 255); }, 0, EVP_R_INVALID_KEYBITS},
    // Both refused before any key is generated.
    {"PssKeygenDigestWithoutAnExactSalt", restricted_pss_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) { return set_md(ctx, EVP_sha256()) == 1 ? keygen(ctx) : -1; }, 0, EVP_R_INVALID_PSS_SALTLEN},
    {"PssKeygenMaskDigestOtherThanTheDigest", restricted_pss_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) {
       // Each of the three controls succeeds by itself; the clash between SHA-256 and SHA-512 is
       // found only by the generation call. The key's own restriction to SHA-256 for MGF1 does not
       // stop the SHA-512 control here, though it stops another digest when verifying.
       return set_md(ctx, EVP_sha256()) == 1 &&
                      ctrl(ctx, EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(EVP_sha512())) == 1 &&
                      ctrl(ctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 32) == 1
                  ? keygen(ctx)
                  : -1;
     },
     0, EVP_R_INVALID_MGF1_MD},
    {"PeerKeyCommand", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 0); }, 0, EVP_R_COMMAND_NOT_SUPPORTED},
    {"RestrictedKeySetsItsDigestAndSalt", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) {
       // Nothing has been set since EVP_PKEY_verify_init, so these values were taken from the key
       // by that call.
       return get_md(ctx, EVP_PKEY_CTRL_GET_MD) == EVP_sha256() &&
              get_md(ctx, EVP_PKEY_CTRL_GET_RSA_MGF1_MD) == EVP_sha256() &&
              get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN) == 32;
     },
     1, 0},
    {"RestrictedKeyOtherDigest", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) { return set_md(ctx, EVP_sha384()); }, 0, EVP_R_DIGEST_DOES_NOT_MATCH_KEY},
    {"RestrictedKeyOtherMgf1", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(EVP_sha1())); }, 0,
     EVP_R_INVALID_MGF1_MD},
    {"RestrictedKeyShorterSalt", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 20); }, 0, EVP_R_INVALID_PSS_SALTLEN},
    {"RestrictedKeyLongerSalt", restricted_pss_key, EVP_PKEY_verify_init,
     [](EVP_PKEY_CTX* ctx) {
       // The key's salt of 32 is a minimum: 40 is accepted and kept, while the case above shows 20
       // refused.
       return ctrl(ctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 40) == 1 && get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN) == 40;
     },
     1, 0},
    {"SignatureSizeQuery", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // With a null output the call only reports the size. A len of 0 is accepted on the way in
       // and becomes 1024 / 8 = 128.
       size_t len = 0;
       const uint8_t digest[32] = {};
       return set_md(ctx, EVP_sha256()) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest, sizeof(digest)) == 1 &&
              len == 128;
     },
     1, 0},
    {"SignatureBufferOneByteShort", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // The buffer is one byte below the 128 needed. The digest still has SHA-256's 32 bytes, so
       // its length gives no other cause for refusal.
       uint8_t sig[127];
       size_t len = sizeof(sig);
       const uint8_t digest[32] = {};
       return set_md(ctx, EVP_sha256()) == 1 ? EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest)) : -1;
     },
     0, EVP_R_BUFFER_TOO_SMALL},
    {"OaepDefaultsTheDigestToSha1", rsa_key, prepare_for<EVP_PKEY_OP_ENCRYPT>,
     [](EVP_PKEY_CTX* ctx) {
       return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
              get_md(ctx, EVP_PKEY_CTRL_GET_RSA_OAEP_MD) == EVP_sha1();
     },
     1, 0},
    {"PssWhenEncrypting", rsa_key, prepare_for<EVP_PKEY_OP_ENCRYPT>,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING); }, 0,
     EVP_R_INVALID_PADDING_MODE},
    {"OaepDigestWithPkcs1", rsa_key, prepare_for<EVP_PKEY_OP_ENCRYPT>,
     [](EVP_PKEY_CTX* ctx) { return ctrl(ctx, EVP_PKEY_CTRL_RSA_OAEP_MD, 0, const_cast<EVP_MD*>(EVP_sha256())); }, 0,
     EVP_R_INVALID_PADDING_CONTROL},
    {"CiphertextSizeQuery", rsa_key, prepare_for<EVP_PKEY_OP_ENCRYPT>,
     [](EVP_PKEY_CTX* ctx) {
       // Encryption has the same size query as signing, reached here through the method's slot.
       size_t len = 0;
       const uint8_t in[1] = {};
       return ctx->pmeth->encrypt(ctx, nullptr, &len, in, sizeof(in)) == 1 && len == 128;
     },
     1, 0},
    {"PlaintextBufferOneByteShort", rsa_key, prepare_for<EVP_PKEY_OP_DECRYPT>,
     [](EVP_PKEY_CTX* ctx) {
       // The buffer must hold a full modulus even though PKCS #1 v1.5 leaves at most 128 - 11 =
       // 117 bytes of plaintext. A caller therefore cannot size it by the message expected.
       uint8_t out[127];
       size_t len = sizeof(out);
       const uint8_t in[128] = {};
       return ctx->pmeth->decrypt(ctx, out, &len, in, sizeof(in));
     },
     0, EVP_R_BUFFER_TOO_SMALL},
    {"TypedControlsSetTheirValues", rsa_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) -> int {
       // The context takes ownership of e only when the control succeeds, so e is freed here on
       // failure alone. The pointer comparison below shows that e itself is kept and not a copy.
       BIGNUM* e = BN_new();
       if (e == nullptr || !BN_set_word(e, 3) || EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx, e) != 1) {
         BN_free(e);
         return 0;
       }
       const auto* rctx = static_cast<const RSA_PKEY_CTX*>(ctx->data);
       return EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 3072) == 1 && rctx->nbits == 3072 && rctx->pub_exp == e;
     },
     1, 0},
    {"TypedSaltOutsideSigning", rsa_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32); }, 0, EVP_R_INVALID_OPERATION},
    {"TypedLabelWhenSigning", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // A set0 call takes the buffer only on success. It is expected to refuse here, so the
       // buffer is still this case's to free.
       auto* label = static_cast<uint8_t*>(OPENSSL_malloc(1));
       const int result = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, 1);
       OPENSSL_free(label);
       return result;
     },
     0, EVP_R_INVALID_OPERATION},
    {"TextSaltMinusTwo", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // The expected -2 is a return code that happens to equal the salt in the text; -1 would
       // mean that the padding step failed.
       return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_padding_mode", "pss") == 1
                  ? EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pss_saltlen", "-2")
                  : -1;
     },
     -2, EVP_R_NO_PARAMETERS_SET},
    {"TextSaltDigestThenNumberWithLetters", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) {
       // The word "digest" is stored as -1. In "32bytes" the leading digits are read and the
       // letters after them ignored, giving 32.
       return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_padding_mode", "pss") == 1 &&
              EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pss_saltlen", "digest") == 1 &&
              get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN) == -1 &&
              EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pss_saltlen", "32bytes") == 1 &&
              get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN) == 32;
     },
     1, 0},
    {"TextKeygenBitsZero", rsa_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_keygen_bits", "0"); }, -2,
     EVP_R_NO_PARAMETERS_SET},
    {"TextKeygenExponentInHex", rsa_key, EVP_PKEY_keygen_init,
     [](EVP_PKEY_CTX* ctx) {
       // The prefix 0x selects hexadecimal: 0x10001 is 65536 + 1 = 65537.
       return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_keygen_pubexp", "0x10001") == 1 &&
              BN_cmp_word(static_cast<const RSA_PKEY_CTX*>(ctx->data)->pub_exp, 65537) == 0;
     },
     1, 0},
    {"TextPaddingMisspeltOaep", rsa_key, prepare_for<EVP_PKEY_OP_DECRYPT>,
     [](EVP_PKEY_CTX* ctx) {
       // OpenSSL also takes this spelling for OAEP, and the getter shows that it selects the same
       // mode as the correct one.
       return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_padding_mode", "oeap") == 1 &&
              get_int(ctx, EVP_PKEY_CTRL_GET_RSA_PADDING) == RSA_PKCS1_OAEP_PADDING;
     },
     1, 0},
    {"TextPaddingUnknown", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_padding_mode", "x931"); }, -2,
     EVP_R_UNKNOWN_PADDING_NAME},
    {"TextMissingValue", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_padding_mode", nullptr); }, 0,
     EVP_R_MISSING_CONTROL_VALUE},
    {"TextUnknownName", rsa_key, EVP_PKEY_sign_init,
     [](EVP_PKEY_CTX* ctx) { return EVP_PKEY_CTX_ctrl_str(ctx, "rsa_keygen_primes", "2"); }, -2, 0},
};

class QizLcEvpRsaEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(QizLcEvpRsaEdgeCase, ResultAndReason) {
  const EdgeCase& c = GetParam();
  // Declared before the context, so it is destroyed after it.
  const UniquePkey key = c.key();
  ASSERT_TRUE(key);
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(c.prepare(ctx.get()), 1);
  // Clearing after prepare means that the reason checked below can come only from the case's own
  // call.
  ERR_clear_error();
  EXPECT_EQ(c.run(ctx.get()), c.result);
  EXPECT_EQ(ERR_peek_last_error(), c.reason == 0 ? 0u : evp_error(c.reason));
  ERR_clear_error();
}

// The names become test name suffixes, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(QizLcEvpRsa, QizLcEvpRsaEdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Signs a ready digest with a buffer of the key's full size and trims it to the length reported.
// Empty bytes mean that signing failed.
Bytes sign_digest(EVP_PKEY_CTX* ctx, const Bytes& digest) {
  Bytes sig(static_cast<size_t>(EVP_PKEY_size(ctx->pkey)));
  size_t len = sig.size();
  if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) {
    return {};
  }
  sig.resize(len);
  return sig;
}

TEST(QizLcEvpRsaMethod, DuplicateKeepsThePssSettingsAndSignsTheSame) {
  const UniquePkey key = rsa_key();
  ASSERT_TRUE(key);
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(set_md(ctx.get(), EVP_sha256()), 1);
  // SHA-384 differs from what MGF1 would take from the SHA-256 digest, so a duplicate that lost
  // this setting would be noticed. PSS must be set before it, since PKCS #1 v1.5 refuses the
  // control.
  ASSERT_EQ(ctrl(ctx.get(), EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(EVP_sha384())), 1);
  // Salt 0 makes PSS deterministic, so equal settings give equal signatures.
  ASSERT_EQ(ctrl(ctx.get(), EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 0), 1);
  const UniquePkeyCtx copy(EVP_PKEY_CTX_dup(ctx.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(get_md(copy.get(), EVP_PKEY_CTRL_GET_MD), EVP_sha256());
  EXPECT_EQ(get_md(copy.get(), EVP_PKEY_CTRL_GET_RSA_MGF1_MD), EVP_sha384());
  EXPECT_EQ(get_int(copy.get(), EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN), 0);
  // EVP_PKEY_sign takes a finished digest, so any 32 bytes will do for SHA-256.
  const Bytes digest(32, 0x5a);
  const Bytes sig = sign_digest(ctx.get(), digest);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(sign_digest(copy.get(), digest), sig);
  // The verifier is set up from nothing and is never told the salt length; it still has to accept
  // the signature made with salt 0.
  const UniquePkeyCtx verifier(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(verifier.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verifier.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(set_md(verifier.get(), EVP_sha256()), 1);
  // MGF1 follows the digest until set.
  EXPECT_EQ(EVP_PKEY_verify(verifier.get(), sig.data(), sig.size(), digest.data(), digest.size()), 0);
  ERR_clear_error();
  // The same context is used again after the failed verification. Only the mask digest changes, so
  // it alone accounts for the different verdict.
  ASSERT_EQ(ctrl(verifier.get(), EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(EVP_sha384())), 1);
  EXPECT_EQ(EVP_PKEY_verify(verifier.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
}

TEST(QizLcEvpRsaMethod, OaepWithALabelRoundTripsAndRefusesAnotherLabel) {
  const UniquePkey key = rsa_key();
  ASSERT_TRUE(key);
  const UniquePkeyCtx encrypter = rsa_oaep_context(key.get(), EVP_PKEY_OP_ENCRYPT, "label");
  ASSERT_TRUE(encrypter);
  // A CBS is a view and owns nothing, so these bytes are valid only while encrypter keeps its
  // label.
  CBS label;
  ASSERT_EQ(ctrl(encrypter.get(), EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL, 0, &label), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(CBS_data(&label)), CBS_len(&label)), "label");
  const Bytes message = to_bytes("attack at dawn");
  const Bytes ciphertext = run_slot(encrypter->pmeth->encrypt, encrypter.get(), message);
  // The ciphertext has the modulus length, 128 bytes, however short the message is.
  ASSERT_EQ(ciphertext.size(), 128u);
  // A duplicate keeps the label.
  const UniquePkeyCtx copy(EVP_PKEY_CTX_dup(rsa_oaep_context(key.get(), EVP_PKEY_OP_DECRYPT, "label").get()));
  ASSERT_TRUE(copy);
  // The context that was duplicated is a temporary, gone at the end of its statement, so this
  // works only if the copy has a label of its own.
  EXPECT_EQ(run_slot(copy->pmeth->decrypt, copy.get(), ciphertext), message);
  const UniquePkeyCtx other = rsa_oaep_context(key.get(), EVP_PKEY_OP_DECRYPT, "other");
  EXPECT_TRUE(run_slot(other->pmeth->decrypt, other.get(), ciphertext).empty());
  ERR_clear_error();
}

TEST(QizLcEvpRsaMethod, RecoveryReturnsTheDigestOfTheDigestInfoAsked) {
  const UniquePkey key = rsa_key();
  ASSERT_TRUE(key);
  RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  // One buffer serves both signatures: SHA-256 signs all 32 bytes and SHA-1 the first 20.
  const Bytes digest(32, 0xa5);
  Bytes sha256_sig(128);
  Bytes sha1_sig(128);
  unsigned len = 0;
  ASSERT_EQ(RSA_sign(NID_sha256, digest.data(), 32, sha256_sig.data(), &len, rsa), 1);
  ASSERT_EQ(RSA_sign(NID_sha1, digest.data(), 20, sha1_sig.data(), &len, rsa), 1);
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // No init function is called, so the operation is set by hand before the controls and the slot
  // are used.
  ctx->operation = EVP_PKEY_OP_VERIFYRECOVER;
  ASSERT_EQ(set_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(run_slot(ctx->pmeth->verify_recover, ctx.get(), sha256_sig), digest);
  // This signature is valid under the same key, but its DigestInfo names SHA-1 while the context
  // asks for SHA-256.
  EXPECT_TRUE(run_slot(ctx->pmeth->verify_recover, ctx.get(), sha1_sig).empty());
  // Without a digest the whole DigestInfo comes back.
  ASSERT_EQ(set_md(ctx.get(), nullptr), 1);
  // The 19 bytes are the encoded header that names SHA-256 and the other 32 are the digest, 51 in
  // all.
  EXPECT_EQ(run_slot(ctx->pmeth->verify_recover, ctx.get(), sha256_sig).size(), 19u + 32u);
  ERR_clear_error();
}

TEST(QizLcEvpRsaMethod, KeygenReportsProgressThroughTheContext) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(ctrl(ctx.get(), EVP_PKEY_CTRL_RSA_KEYGEN_BITS, 512), 1);
  // The callback is a plain function pointer, so its lambda cannot capture and the counters have
  // to be static. They are set again below because static values survive a repeated run.
  static int calls;
  static int last_event;
  calls = 0;
  last_event = -1;
  ctx->pkey_gencb = [](EVP_PKEY_CTX* reporting) {
    ++calls;
    // The first keygen_info slot holds the kind of event. Returning 1 lets the generation go on.
    last_event = reporting->keygen_info[0];
    return 1;
  };
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
  EVP_PKEY_free(generated);
  EXPECT_GT(calls, 0);
  // The starting value is -1, so zero or more shows that the callback recorded a real event.
  EXPECT_GE(last_event, 0);
}

// Without digests or a salt the generated RSA-PSS key is unrestricted.
TEST(QizLcEvpRsaMethod, PssKeygenMakesAnRsaPssKey) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 512), 1);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
  // Ownership moves to key only after the assertion, when generated is known to have been filled.
  const UniquePkey key(generated);
  EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_RSA_PSS);
  EXPECT_EQ(EVP_PKEY_bits(key.get()), 512);
  // Null parameters mark an unrestricted key, as they do for the parsed files without
  // restrictions.
  EXPECT_EQ(EVP_PKEY_get0_RSA(key.get())->pss_params, nullptr);
}

// The key's MGF1 digest is the signing digest when none is set, as it is
// when signing.
TEST(QizLcEvpRsaMethod, PssKeygenWithADigestRestrictsTheKeyToIt) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 512), 1);
  ASSERT_EQ(set_md(ctx.get(), EVP_sha256()), 1);
  // An exact salt is required once a digest is set; without it, generation ends in
  // EVP_R_INVALID_PSS_SALTLEN.
  ASSERT_EQ(ctrl(ctx.get(), EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 32), 1);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
  const UniquePkey key(generated);
  const EVP_MD* md = nullptr;
  const EVP_MD* mgf1_md = nullptr;
  int salt_len = 0;
  ASSERT_EQ(RSASSA_PSS_PARAMS_get(EVP_PKEY_get0_RSA(key.get())->pss_params, &md, &mgf1_md, &salt_len), 1);
  EXPECT_EQ(EVP_MD_type(md), NID_sha256);
  // No MGF1 control was called, so this value was taken from the digest above.
  EXPECT_EQ(EVP_MD_type(mgf1_md), NID_sha256);
  EXPECT_EQ(salt_len, 32);
}

TEST(QizLcEvpRsaMethod, KeygenLeavesTheDefaultExponentInTheContext) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(ctrl(ctx.get(), EVP_PKEY_CTRL_RSA_KEYGEN_BITS, 1024), 1);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
  const UniquePkey key(generated);
  EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_bits(key.get()), 1024);
  // No exponent was set, so 65537 is the method's default. The checks below find the same value
  // stored in the context after the call.
  EXPECT_EQ(BN_cmp_word(RSA_get0_e(EVP_PKEY_get0_RSA(key.get())), 65537), 0);
  // This pointer belongs to the context and must not be freed here.
  const BIGNUM* kept = static_cast<const RSA_PKEY_CTX*>(ctx->data)->pub_exp;
  EXPECT_EQ(static_cast<const RSA_PKEY_CTX*>(ctx->data)->nbits, 1024);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(BN_cmp_word(kept, 65537), 0);
}

// Names are compared exactly, hyphen included, so one outside this list, such as "SHA-512/256",
// gives null.
const EVP_MD* md_named(const std::string& name) {
  const struct {
    const char* name;
    const EVP_MD* (*md)();
  } kDigests[] = {{"SHA-1", EVP_sha1},
                  {"SHA-224", EVP_sha224},
                  {"SHA-256", EVP_sha256},
                  {"SHA-384", EVP_sha384},
                  {"SHA-512", EVP_sha512}};
  for (const auto& digest : kDigests) {
    if (name == digest.name) {
      return digest.md();
    }
  }
  return nullptr;
}

// The pss flag decides whether the mask digest and salt length are read from each test and set.
// The key type is that of the public keys in the file.
struct SignatureFile {
  const char* name;
  bool pss;
  int key_type = EVP_PKEY_RSA;
};

void PrintTo(const SignatureFile& file, std::ostream* out) { *out << file.name; }

// The "_params" files' keys are RSA-PSS keys restricted to the file's
// digests and salt.
const SignatureFile kSignatureFiles[] = {
    {"rsa_signature_2048_sha256_test.json", false},
    {"rsa_signature_2048_sha384_test.json", false},
    {"rsa_signature_2048_sha512_test.json", false},
    {"rsa_pss_2048_sha256_mgf1_32_test.json", true},
    {"rsa_pss_2048_sha256_mgf1_0_test.json", true},
    {"rsa_pss_2048_sha256_mgf1_32_params_test.json", true, EVP_PKEY_RSA_PSS},
    {"rsa_pss_2048_sha1_mgf1_20_params_test.json", true, EVP_PKEY_RSA_PSS},
    {"rsa_signature_3072_sha256_test.json", false},
    {"rsa_signature_4096_sha512_test.json", false},
    {"rsa_pss_2048_sha1_mgf1_20_test.json", true},
    {"rsa_pss_2048_sha256_mgf1sha1_20_test.json", true},
    {"rsa_pss_2048_sha384_mgf1_48_test.json", true},
    {"rsa_pss_2048_sha256_mgf1_0_params_test.json", true, EVP_PKEY_RSA_PSS},
    {"rsa_pss_3072_sha256_mgf1_32_params_test.json", true, EVP_PKEY_RSA_PSS},
    {"rsa_pss_4096_sha256_mgf1_32_test.json", true},
    {"rsa_pss_4096_sha512_mgf1_64_params_test.json", true, EVP_PKEY_RSA_PSS},
    {"rsa_pss_misc_test.json", true},
};

class QizLcEvpRsaWycheproof : public ::testing::TestWithParam<SignatureFile> {};

TEST_P(QizLcEvpRsaWycheproof, ThroughDigestVerify) {
  const auto tests = load_wycheproof(GetParam().name);
  ASSERT_TRUE(tests) << tests.error();
  for (const auto& test : *tests) {
    // Wycheproof also has a third verdict, for signatures that may go either way. Those say
    // nothing about correctness and are skipped.
    if (!test.valid() && !test.invalid()) {
      continue;
    }
    SCOPED_TRACE(test.id);
    const Bytes der = test.bytes("publicKeyDer");
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    const UniquePkey key(EVP_parse_public_key(&cbs));
    ASSERT_TRUE(key);
    // The type comes from the algorithm named in the key document, so this separates RSA-PSS keys
    // from plain RSA keys used with PSS padding.
    ASSERT_EQ(EVP_PKEY_id(key.get()), GetParam().key_type);
    ScopedMdCtx md_ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit(md_ctx.get(), &pctx, md_named(test.strings.at("sha")), nullptr, key.get()), 1);
    // Padding goes first because the other two controls need PSS. With a restricted key they also
    // check the file against itself: a different digest or a salt below the key's minimum would be
    // refused here.
    if (GetParam().pss) {
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
      ASSERT_EQ(ctrl(pctx, EVP_PKEY_CTRL_RSA_MGF1_MD, 0, const_cast<EVP_MD*>(md_named(test.strings.at("mgfSha")))), 1);
      ASSERT_EQ(ctrl(pctx, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, static_cast<int>(test.number("sLen"))), 1);
    }
    const Bytes msg = test.bytes("msg");
    const Bytes sig = test.bytes("sig");
    // An invalid signature must give exactly 0, so a negative error value would fail too.
    EXPECT_EQ(EVP_DigestVerify(md_ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()), test.valid() ? 1 : 0);
  }
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpRsa, QizLcEvpRsaWycheproof, ::testing::ValuesIn(kSignatureFiles));

// A public key of the hexadecimal modulus and exponent.
UniquePkey public_key_of(const std::string& n_hex, const std::string& e_hex) {
  qiz_lc_rsa_testing::RsaPtr rsa = qiz_lc_rsa_testing::make_key({n_hex, e_hex, "", "", "", "", "", ""});
  UniquePkey pkey(EVP_PKEY_new());
  // The order of the conditions carries the ownership. EVP_PKEY_assign_RSA takes the RSA object on
  // success, and only then is it released from its own pointer. If the assignment fails, release
  // is not reached and both objects are freed normally.
  return pkey && EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) && rsa.release() != nullptr ? std::move(pkey) : nullptr;
}

// NIST's verification files: every verdict through DigestVerify, the PSS
// salt recovered from the signature.
TEST(QizLcEvpRsaMethod, NistSignatureVerdictsThroughDigestVerify) {
  const struct {
    const char* file;
    int padding;
  } files[] = {{"asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", RSA_PKCS1_PADDING},
               {"asymmetric/RSA/FIPS_186-2/SigVerPSS_186-3.rsp", RSA_PKCS1_PSS_PADDING}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const auto records = load_cavp_records(f.file);
    ASSERT_TRUE(records) << records.error();
    const auto signatures = cavp_signatures(*records);
    // The count guards against a loader that drops records, which would otherwise let the loop
    // pass with fewer checks.
    EXPECT_EQ(signatures.size(), 450u);
    for (const auto& s : signatures) {
      SCOPED_TRACE(s.record->line);
      const UniquePkey key = public_key_of(s.key.n, s.key.e);
      ASSERT_TRUE(key);
      ScopedMdCtx md_ctx;
      EVP_PKEY_CTX* pctx = nullptr;
      ASSERT_EQ(EVP_DigestVerifyInit(md_ctx.get(), &pctx, cavp_md(s.record->text("SHAAlg")), nullptr, key.get()), 1);
      // Nothing more is set for PSS: MGF1 follows the digest, so one path serves both files.
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, f.padding), 1);
      const Bytes msg = s.record->bytes("Msg");
      const Bytes sig = s.record->bytes("S");
      // A result beginning with P is a pass, and any other text means that the signature must be
      // refused.
      EXPECT_EQ(EVP_DigestVerify(md_ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()),
                s.record->text("Result").starts_with("P") ? 1 : 0);
      ERR_clear_error();
    }
  }
}

}  // namespace
}  // namespace qiz::lc::evp_testing
