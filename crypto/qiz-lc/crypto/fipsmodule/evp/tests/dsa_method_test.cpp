// DSA keys through the key layer: RFC 3279 encodings, parameter and key
// generation, signatures over a digest, and the refusals with their reasons.
#include <functional>

#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dsa.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::load_wycheproof;
using kelvo::crypto::testing::WycheproofTest;

constexpr const char* kPkcs8File = "asymmetric/DER_Serialization/unenc-dsa-pkcs8.der";
constexpr const char* kPkcs8PublicFile = "asymmetric/DER_Serialization/unenc-dsa-pkcs8.pub.der";
constexpr const char* kPublicFile = "asymmetric/DER_Serialization/dsa_public_key.der";
constexpr const char* kTraditionalFile = "asymmetric/DER_Serialization/dsa.2048.der";
constexpr uint8_t kDsaAlgorithmOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};

// The 1024-bit key of the PKCS #8 file, shared: parsing it per case is slow
// under emulation.
EVP_PKEY* dsa_1024_key() {
  static EVP_PKEY* const key = parse_private_key(vector_file(kPkcs8File)).release();
  return key;
}

const DSA* dsa_of(const EVP_PKEY* pkey) { return static_cast<const DSA*>(pkey->pkey); }

UniquePkeyCtx dsa_context(EVP_PKEY* key, int (*prepare)(EVP_PKEY_CTX*)) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && prepare(ctx.get()) == 1 ? std::move(ctx) : nullptr;
}

// A context for parameter generation, which this layer has no preparing
// call for.
UniquePkeyCtx dsa_paramgen_context() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
  ctx->operation = EVP_PKEY_OP_PARAMGEN;
  return ctx;
}

// A DSA document written around the Dss-Parms p, q, g: SubjectPublicKeyInfo
// of value, or PrivateKeyInfo of it when private_value is set.
Bytes dsa_document(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* value, bool private_value) {
  CBB cbb, outer, algorithm, oid, params, key;
  const bool ok = CBB_init(&cbb, 0) && CBB_add_asn1(&cbb, &outer, CBS_ASN1_SEQUENCE) &&
                  (!private_value || CBB_add_asn1_uint64(&outer, 0)) &&
                  CBB_add_asn1(&outer, &algorithm, CBS_ASN1_SEQUENCE) &&
                  CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
                  CBB_add_bytes(&oid, kDsaAlgorithmOid, sizeof(kDsaAlgorithmOid)) &&
                  CBB_add_asn1(&algorithm, &params, CBS_ASN1_SEQUENCE) && BN_marshal_asn1(&params, p) &&
                  BN_marshal_asn1(&params, q) && BN_marshal_asn1(&params, g) &&
                  CBB_add_asn1(&outer, &key, private_value ? CBS_ASN1_OCTETSTRING : CBS_ASN1_BITSTRING) &&
                  (private_value || CBB_add_u8(&key, 0)) && BN_marshal_asn1(&key, value);
  if (!ok) {
    CBB_cleanup(&cbb);
    return {};
  }
  return finish_der(&cbb);
}

struct DsaDocument {
  const char* name;
  const char* path;
  EVP_PKEY* (*parse)(CBS*);
  int reason;  // 0: decodes and is written back byte for byte
};

const DsaDocument kDsaDocuments[] = {
    {"PrivateKeyInfo", kPkcs8File, EVP_parse_private_key, 0},
    {"ItsPublicKey", kPkcs8PublicFile, EVP_parse_public_key, 0},
    {"PublicKey2048", kPublicFile, EVP_parse_public_key, 0},
    {"PublicKeyWithoutParameters", "asymmetric/DER_Serialization/dsa_public_key_no_params.der", EVP_parse_public_key,
     EVP_R_DECODE_ERROR},
    {"PublicKeyWithAnInvalidBitString", "asymmetric/DER_Serialization/dsa_public_key_invalid_bit_string.der",
     EVP_parse_public_key, EVP_R_DECODE_ERROR},
    // A bare DSAPrivateKey, not a PrivateKeyInfo.
    {"TraditionalPrivateKey", kTraditionalFile, EVP_parse_private_key, EVP_R_DECODE_ERROR},
};

TEST(QizLcEvpDsa, PublishedDocumentsDecodeAndRoundTripOrAreRefused) {
  for (const DsaDocument& row : kDsaDocuments) {
    SCOPED_TRACE(row.name);
    const Bytes der = vector_file(row.path);
    ASSERT_FALSE(der.empty());
    ERR_clear_error();
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    const UniquePkey key(row.parse(&cbs));
    if (row.reason != 0) {
      EXPECT_FALSE(key);
      EXPECT_EQ(ERR_GET_LIB(ERR_peek_last_error()), ERR_LIB_EVP);
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), row.reason);
      continue;
    }
    ASSERT_TRUE(key);
    EXPECT_EQ(CBS_len(&cbs), 0u);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_DSA);
    const bool is_private = row.parse == EVP_parse_private_key;
    EXPECT_EQ(is_private ? encode_private_key(key.get()) : encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, key.get()),
              der);
  }
}

// The private key's public half is g^x mod p, the one its file holds.
TEST(QizLcEvpDsa, PrivateKeyInfoGetsItsPublicValueComputed) {
  const UniquePkey from_file = parse_public_key(vector_file(kPkcs8PublicFile));
  ASSERT_TRUE(dsa_1024_key());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(EVP_PKEY_bits(dsa_1024_key()), 1024);
  EXPECT_EQ(EVP_PKEY_size(dsa_1024_key()), DSA_size(dsa_of(dsa_1024_key())));
  EXPECT_EQ(EVP_PKEY_cmp_parameters(dsa_1024_key(), from_file.get()), 1);
  EXPECT_EQ(dsa_1024_key()->ameth->pub_cmp(dsa_1024_key(), from_file.get()), 1);

  // The 2048-bit, 256-bit-q key of the traditional file, as PrivateKeyInfo.
  const Bytes traditional = vector_file(kTraditionalFile);
  CBS cbs, fields;
  CBS_init(&cbs, traditional.data(), traditional.size());
  uint64_t version = 1;
  BIGNUM* numbers[5] = {BN_new(), BN_new(), BN_new(), BN_new(), BN_new()};  // p, q, g, y, x
  bool parsed = CBS_get_asn1(&cbs, &fields, CBS_ASN1_SEQUENCE) && CBS_get_asn1_uint64(&fields, &version);
  for (BIGNUM* number : numbers) {
    parsed = parsed && BN_parse_asn1_unsigned(&fields, number);
  }
  EXPECT_TRUE(parsed && version == 0);
  const UniquePkey key =
      parse_private_key(dsa_document(numbers[0], numbers[1], numbers[2], numbers[4], /*private_value=*/true));
  ASSERT_TRUE(key);
  EXPECT_EQ(BN_cmp(dsa_of(key.get())->pub_key, numbers[3]), 0);
  EXPECT_EQ(EVP_PKEY_bits(key.get()), 2048);
  for (BIGNUM* number : numbers) {
    BN_free(number);
  }
}

TEST(QizLcEvpDsa, SignaturesVerifyAndTrailingBytesAreRefusedQuietly) {
  const UniquePkeyCtx sign = dsa_context(dsa_1024_key(), EVP_PKEY_sign_init);
  ASSERT_TRUE(sign);
  const Bytes digest(20, 0x3c);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), nullptr, &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(len, static_cast<size_t>(DSA_size(dsa_of(dsa_1024_key()))));
  Bytes sig(len);
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);

  const UniquePkeyCtx verify = dsa_context(dsa_1024_key(), EVP_PKEY_verify_init);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
  Bytes trailing = sig;
  trailing.push_back(0);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), trailing.data(), trailing.size(), digest.data(), digest.size()), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  sig[sig.size() - 1] ^= 1;
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()), 0);
}

// Parameters from text controls, then a key on them that signs through
// DigestSign and survives its PrivateKeyInfo.
TEST(QizLcEvpDsa, GeneratesParametersThenKeysOnThem) {
  const UniquePkeyCtx params_ctx = dsa_paramgen_context();
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(params_ctx.get(), "dsa_paramgen_bits", "512"), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(params_ctx.get(), "dsa_paramgen_q_bits", "160"), 1);
  const UniquePkey params(EVP_PKEY_new());
  ASSERT_EQ(params_ctx->pmeth->paramgen(params_ctx.get(), params.get()), 1);
  EXPECT_EQ(EVP_PKEY_bits(params.get()), 512);
  EXPECT_EQ(BN_num_bits(dsa_of(params.get())->q), 160u);

  const UniquePkeyCtx keygen = dsa_context(params.get(), EVP_PKEY_keygen_init);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(keygen.get(), &generated), 1);
  const UniquePkey key(generated);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(key.get(), params.get()), 1);
  const UniquePkey reloaded = parse_private_key(encode_private_key(key.get()));
  ASSERT_TRUE(reloaded);
  const Bytes message = to_bytes("message");
  EXPECT_TRUE(digest_verify(reloaded.get(), EVP_sha1(), digest_sign(key.get(), EVP_sha1(), message), message));
}

// Wycheproof's DSA-2048 cases through DigestVerify with SHA-256: valid
// signatures verify, invalid ones (malformed or wrong) are refused. Every
// third case, to stay short under emulation.
TEST(QizLcEvpDsaWycheproof, Dsa2048Sha256ThroughDigestVerify) {
  const auto tests = load_wycheproof("dsa_2048_256_sha256_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  int checked = 0;
  for (size_t i = 0; i < tests->size(); i += 3) {
    const WycheproofTest& t = (*tests)[i];
    if (!t.valid() && !t.invalid()) {
      continue;
    }
    SCOPED_TRACE(t.id);
    const UniquePkey key = parse_public_key(t.bytes("publicKeyDer"));
    ASSERT_TRUE(key);
    EXPECT_EQ(digest_verify(key.get(), EVP_sha256(), t.bytes("sig"), t.bytes("msg")), t.valid());
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

struct DsaRefusal {
  const char* name;
  std::function<int()> run;
  int result;
  uint32_t error;  // 0: none queued
};

int sign_with_md(const EVP_MD* md, size_t digest_len) {
  const UniquePkeyCtx ctx = dsa_context(dsa_1024_key(), EVP_PKEY_sign_init);
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return -1;
  }
  const Bytes digest(digest_len, 1);
  Bytes sig(static_cast<size_t>(EVP_PKEY_size(dsa_1024_key())));
  size_t len = sig.size();
  return EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size());
}

// A SubjectPublicKeyInfo on the 2048-bit file's p and g with q replaced.
int parse_with_q_bits(int bits) {
  const UniquePkey key = parse_public_key(vector_file(kPublicFile));
  const DSA* dsa = dsa_of(key.get());
  BIGNUM* q = BN_new();
  BN_set_bit(q, bits - 1);
  BN_set_bit(q, 0);
  const Bytes spki = dsa_document(dsa->p, q, dsa->g, dsa->pub_key, /*private_value=*/false);
  BN_free(q);
  ERR_clear_error();
  return parse_public_key(spki) != nullptr;
}

int dsa_ctrl(int cmd, int p1, void* p2) {
  const UniquePkeyCtx ctx = dsa_paramgen_context();
  return EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, cmd, p1, p2);
}

const DsaRefusal kDsaRefusals[] = {
    {"QOf192Bits", [] { return parse_with_q_bits(192); }, 0, evp_error(EVP_R_DECODE_ERROR)},
    {"QBits192", [] { return dsa_ctrl(EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS, 192, nullptr); }, -2, 0},
    {"PBitsBelow512", [] { return dsa_ctrl(EVP_PKEY_CTRL_DSA_PARAMGEN_BITS, 511, nullptr); }, -2, 0},
    {"ParamgenDigestSha384",
     [] { return EVP_PKEY_CTX_ctrl_str(dsa_paramgen_context().get(), "dsa_paramgen_md", "SHA384"); }, 0,
     evp_error(EVP_R_INVALID_DIGEST_TYPE)},
    {"ParamgenDigestSha256",
     [] { return EVP_PKEY_CTX_ctrl_str(dsa_paramgen_context().get(), "dsa_paramgen_md", "SHA256"); }, 1, 0},
    {"ParamgenDigestUnknown",
     [] { return EVP_PKEY_CTX_ctrl_str(dsa_paramgen_context().get(), "dsa_paramgen_md", "SHA999"); }, 0,
     evp_error(EVP_R_INVALID_DIGEST_TYPE)},
    {"SignatureDigestMd5",
     [] { return EVP_PKEY_CTX_set_signature_md(dsa_context(dsa_1024_key(), EVP_PKEY_sign_init).get(), EVP_md5()); }, 0,
     evp_error(EVP_R_INVALID_DIGEST_TYPE)},
    {"PeerKey", [] { return dsa_ctrl(EVP_PKEY_CTRL_PEER_KEY, 0, nullptr); }, -2,
     evp_error(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE)},
    {"UnknownCommand", [] { return dsa_ctrl(9999, 0, nullptr); }, 0, evp_error(EVP_R_COMMAND_NOT_SUPPORTED)},
    {"UnknownTextControl", [] { return EVP_PKEY_CTX_ctrl_str(dsa_paramgen_context().get(), "dsa_paramgen_g", "2"); },
     -2, 0},
    {"TwentyByteDigestUnderSha256", [] { return sign_with_md(EVP_sha256(), 20); }, 0, evp_error(EVP_R_INVALID_VALUE)},
    {"SignIntoAShortBuffer",
     [] {
       const UniquePkeyCtx ctx = dsa_context(dsa_1024_key(), EVP_PKEY_sign_init);
       Bytes sig(static_cast<size_t>(EVP_PKEY_size(dsa_1024_key())) - 1);
       size_t len = sig.size();
       return EVP_PKEY_sign(ctx.get(), sig.data(), &len, sig.data(), 20);
     },
     0, evp_error(EVP_R_BUFFER_TOO_SMALL)},
    {"KeygenWithoutAContextKey",
     [] {
       const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
       EVP_PKEY* pkey = nullptr;
       return EVP_PKEY_keygen_init(ctx.get()) == 1 ? EVP_PKEY_keygen(ctx.get(), &pkey) : -1;
     },
     0, ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)},
    {"PrivateEncodingOfAPublicKey",
     [] {
       const UniquePkey key = parse_public_key(vector_file(kPublicFile));
       CBB cbb;
       CBB_init(&cbb, 0);
       const int result = key->ameth->priv_encode(&cbb, key.get());
       CBB_cleanup(&cbb);
       return result;
     },
     0, evp_error(EVP_R_MISSING_PARAMETERS)},
};

TEST(QizLcEvpDsa, RefusalsCarryTheirReasons) {
  for (const DsaRefusal& row : kDsaRefusals) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(dsa_1024_key());
    ERR_clear_error();
    EXPECT_EQ(row.run(), row.result);
    EXPECT_EQ(ERR_peek_last_error(), row.error);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace qiz::lc::evp_testing
