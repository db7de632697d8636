// EC keys through the key layer: RFC 5480 and RFC 5915 encodings, key and
// parameter generation, ECDSA through DigestSign, ECDH through derive, and
// the refusals with their reasons.
#include <algorithm>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/ec.h>
#include <qiz-lc/ec_key.h>
#include <qiz-lc/ecdsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::hex;

constexpr const char* kEcPublicFile = "asymmetric/DER_Serialization/ec_public_key.der";
constexpr const char* kEcPrivateFile = "asymmetric/DER_Serialization/ec_private_key.der";

UniquePkey ec_generate(int curve) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve) ||
      !EVP_PKEY_keygen(ctx.get(), &pkey)) {
    return nullptr;
  }
  return UniquePkey(pkey);
}

int ec_curve(const EVP_PKEY* pkey) {
  const EC_KEY* key = EVP_PKEY_get0_EC_KEY(pkey);
  return key == nullptr ? 0 : EC_GROUP_get_curve_name(EC_KEY_get0_group(key));
}

// DER written through a CBB by fill.
Bytes ec_der(const std::function<bool(CBB*)>& fill) {
  CBB cbb;
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!CBB_init(&cbb, 0) || !fill(&cbb) || !CBB_finish(&cbb, &data, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

bool add_element(CBB* out, CBS_ASN1_TAG tag, const Bytes& contents) {
  CBB child;
  return CBB_add_asn1(out, &child, tag) && CBB_add_bytes(&child, contents.data(), contents.size()) && CBB_flush(out);
}

bool add_id_ec_public_key(CBB* out, const Bytes& params) {
  CBB algorithm;
  return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) &&
         add_element(&algorithm, CBS_ASN1_OBJECT, hex("2a8648ce3d0201")) &&
         CBB_add_bytes(&algorithm, params.data(), params.size()) && CBB_flush(out);
}

Bytes ec_spki(const Bytes& params, const Bytes& point) {
  return ec_der([&](CBB* out) {
    CBB spki, bits;
    return CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) && add_id_ec_public_key(&spki, params) &&
           CBB_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) && CBB_add_u8(&bits, 0) &&
           CBB_add_bytes(&bits, point.data(), point.size()) && CBB_flush(out);
  });
}

// PrivateKeyInfo or OneAsymmetricKey around an ECPrivateKey, with a [1]
// public key when public_key is not empty.
Bytes ec_pkcs8(uint64_t version, const Bytes& params, const Bytes& ec_private_key, const Bytes& public_key = {}) {
  return ec_der([&](CBB* out) {
    CBB info;
    return CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) && CBB_add_asn1_uint64(&info, version) &&
           add_id_ec_public_key(&info, params) && add_element(&info, CBS_ASN1_OCTETSTRING, ec_private_key) &&
           (public_key.empty() || add_element(&info, CBS_ASN1_CONTEXT_SPECIFIC | 1, public_key)) && CBB_flush(out);
  });
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kP256Name = hex("06082a8648ce3d030107");

// P-256's domain parameters written out (SEC 2), with b given.
Bytes p256_explicit(const char* b) {
  return ec_der([&](CBB* out) {
    CBB params, field, curve;
    return CBB_add_asn1(out, &params, CBS_ASN1_SEQUENCE) && CBB_add_asn1_uint64(&params, 1) &&
           CBB_add_asn1(&params, &field, CBS_ASN1_SEQUENCE) &&
           add_element(&field, CBS_ASN1_OBJECT, hex("2a8648ce3d0101")) &&
           add_element(&field, CBS_ASN1_INTEGER,
                       hex("00ffffffff00000001000000000000000000000000ffffffffffffffffffffffff")) &&
           CBB_add_asn1(&params, &curve, CBS_ASN1_SEQUENCE) &&
           add_element(&curve, CBS_ASN1_OCTETSTRING,
                       hex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffc")) &&
           add_element(&curve, CBS_ASN1_OCTETSTRING, hex(b)) &&
           add_element(&params, CBS_ASN1_OCTETSTRING,
                       hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                           "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")) &&
           add_element(&params, CBS_ASN1_INTEGER,
                       hex("00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")) &&
           CBB_add_asn1_uint64(&params, 1) && CBB_flush(out);
  });
}

// The uncompressed point of the published public key file.
Bytes published_point() {
  const Bytes spki = vector_file(kEcPublicFile);
  return spki.empty() ? Bytes{} : Bytes(spki.end() - 65, spki.end());
}

Bytes compressed(const Bytes& point) {
  Bytes out(point.begin(), point.begin() + 33);
  out[0] = (point.back() & 1) != 0 ? 0x03 : 0x02;
  return out;
}

// The published private key's ECPrivateKey without its [0] parameters.
Bytes published_ec_private_key() {
  const Bytes sec1 = vector_file(kEcPrivateFile);
  CBS cbs;
  CBS_init(&cbs, sec1.data(), sec1.size());
  EC_KEY* key = EC_KEY_parse_private_key(&cbs, nullptr);
  Bytes out = ec_der([&](CBB* cbb) { return EC_KEY_marshal_private_key(cbb, key, EC_PKEY_NO_PARAMETERS); });
  EC_KEY_free(key);
  return out;
}

TEST(QizLcEvpEc, PublishedKeysDecodeAndEncodeBackUnchanged) {
  const Bytes spki = vector_file(kEcPublicFile);
  const UniquePkey pub = parse_public_key(spki);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_id(pub.get()), EVP_PKEY_EC);
  EXPECT_EQ(ec_curve(pub.get()), NID_X9_62_prime256v1);
  EXPECT_EQ(EVP_PKEY_bits(pub.get()), 256);
  EXPECT_EQ(EVP_PKEY_size(pub.get()), 72);
  EXPECT_EQ(encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, pub.get()), spki);

  const Bytes pkcs8 = ec_pkcs8(0, kP256Name, published_ec_private_key());
  const UniquePkey priv = parse_private_key(pkcs8);
  ASSERT_TRUE(priv);
  EXPECT_EQ(encode_private_key(priv.get()), pkcs8);
  EXPECT_EQ(priv->ameth->pub_cmp(priv.get(), pub.get()), 1);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(priv.get(), pub.get()), 1);
}

TEST(QizLcEvpEc, GeneratedKeysOfEveryNistCurveRoundTrip) {
  const struct {
    int curve;
    int bits;
    int size;
  } curves[] = {{NID_X9_62_prime256v1, 256, 72}, {NID_secp384r1, 384, 104}, {NID_secp521r1, 521, 141}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.curve);
    const UniquePkey key = ec_generate(c.curve);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), c.bits);
    EXPECT_EQ(EVP_PKEY_size(key.get()), c.size);
    const UniquePkey pub = parse_public_key(encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, key.get()));
    const UniquePkey priv = parse_private_key(encode_private_key(key.get()));
    ASSERT_TRUE(pub);
    ASSERT_TRUE(priv);
    EXPECT_EQ(ec_curve(priv.get()), c.curve);
    EXPECT_EQ(key->ameth->pub_cmp(key.get(), pub.get()), 1);
    EXPECT_EQ(key->ameth->pub_cmp(priv.get(), pub.get()), 1);
    const Bytes message = to_bytes("sandbox");
    EXPECT_TRUE(digest_verify(pub.get(), EVP_sha256(), digest_sign(priv.get(), EVP_sha256(), message), message));
  }
}

struct EcDocument {
  const char* name;
  std::function<Bytes()> der;
  bool is_private;
  int lib;     // 0: decodes
  int reason;  // -1: any reason of lib
};

void PrintTo(const EcDocument& document, std::ostream* out) { *out << document.name; }

// PKCS8/ecc_private_with_rfc5915_ext.pem of python3-cryptography-vectors: its
// ECPrivateKey carries the [1] public key of RFC 5915.
const Bytes kRfc5915Pkcs8 =
    hex("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104207ca043c5c3fcf0e11f238bfa93c245210aae5b"
        "36a9d3e1c75c4ecde83ceebda9a144034200047b3378eb1986570d2a9b712026774c0ef95f16c78f438ea5157806c8db8ac2324dfe9944"
        "d3170c109f4a7d9d375fe7a6b554d9783fd5d433971b267ab0879625");

const EcDocument kEcDocuments[] = {
    {"CompressedPoint", [] { return ec_spki(kP256Name, compressed(published_point())); }, false, 0, 0},
    {"ExplicitP256Parameters",
     [] {
       return ec_spki(p256_explicit("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"),
                      published_point());
     },
     false, 0, 0},
    {"ExplicitParametersOfNoBuiltInCurve",
     [] {
       return ec_spki(p256_explicit("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604c"),
                      published_point());
     },
     false, ERR_LIB_EVP, EVP_R_DECODE_ERROR},
    {"NullParameters", [] { return ec_spki(hex("0500"), published_point()); }, false, ERR_LIB_EVP, EVP_R_DECODE_ERROR},
    {"BytesAfterTheCurveName", [] { return ec_spki(concat(kP256Name, hex("0500")), published_point()); }, false,
     ERR_LIB_EVP, EVP_R_DECODE_ERROR},
    {"PointOffTheCurve",
     [] {
       Bytes point = published_point();
       point.back() ^= 1;
       return ec_spki(kP256Name, point);
     },
     false, ERR_LIB_EC, -1},
    {"PointAtInfinity", [] { return ec_spki(kP256Name, hex("00")); }, false, ERR_LIB_EC, -1},
    {"PrivateKey", [] { return ec_pkcs8(0, kP256Name, published_ec_private_key()); }, true, 0, 0},
    {"PrivateKeyWithItsPublicKeyInside", [] { return kRfc5915Pkcs8; }, true, 0, 0},
    {"PrivateKeyWithAnotherPublicKeyInside",
     [] {
       Bytes der = kRfc5915Pkcs8;
       const Bytes other = published_point();
       std::copy(other.begin(), other.end(), der.end() - 65);
       return der;
     },
     true, ERR_LIB_EVP, EVP_R_DECODE_ERROR},
    {"PrivateVersion1WithAPublicKeyField",
     [] { return ec_pkcs8(1, kP256Name, published_ec_private_key(), concat(hex("00"), published_point())); }, true,
     ERR_LIB_EVP, EVP_R_DECODE_ERROR},
    {"PrivateWithBytesAfterTheEcPrivateKey",
     [] { return ec_pkcs8(0, kP256Name, concat(published_ec_private_key(), hex("0500"))); }, true, ERR_LIB_EVP,
     EVP_R_DECODE_ERROR},
    {"PrivateOnAnotherCurveThanItsParameters",
     [] { return ec_pkcs8(0, hex("06052b81040022"), vector_file(kEcPrivateFile)); }, true, ERR_LIB_EVP,
     EVP_R_DECODE_ERROR},
};

class QizLcEvpEcDocument : public ::testing::TestWithParam<EcDocument> {};

TEST_P(QizLcEvpEcDocument, DecodesOrFailsWithItsReason) {
  const EcDocument& document = GetParam();
  ERR_clear_error();
  const Bytes der = document.der();
  ASSERT_FALSE(der.empty());
  const UniquePkey key = document.is_private ? parse_private_key(der) : parse_public_key(der);
  const uint32_t error = ERR_peek_last_error();
  if (document.lib == 0) {
    ASSERT_TRUE(key);
    EXPECT_EQ(ec_curve(key.get()), NID_X9_62_prime256v1);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 256);
    EXPECT_EQ(EVP_PKEY_size(key.get()), 72);
    if (document.is_private) {
      EXPECT_EQ(encode_private_key(key.get()), der);
    }
    return;
  }
  EXPECT_FALSE(key);
  EXPECT_EQ(ERR_GET_LIB(error), document.lib);
  if (document.reason != -1) {
    EXPECT_EQ(ERR_GET_REASON(error), document.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpEc, QizLcEvpEcDocument, ::testing::ValuesIn(kEcDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// A context for op (sign, verify or derive) over key.
UniquePkeyCtx ec_context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && init(ctx.get()) ? std::move(ctx) : nullptr;
}

TEST(QizLcEvpEc, DeriveReportsTheFieldSizeAndTruncatesToTheBuffer) {
  const UniquePkey alice = ec_generate(NID_X9_62_prime256v1);
  const UniquePkey bob = ec_generate(NID_X9_62_prime256v1);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(bob);
  Bytes secrets[2];
  const std::pair<EVP_PKEY*, EVP_PKEY*> sides[] = {{alice.get(), bob.get()}, {bob.get(), alice.get()}};
  for (int i = 0; i < 2; ++i) {
    const UniquePkeyCtx ctx = ec_context(sides[i].first, EVP_PKEY_derive_init);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), sides[i].second), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 32u);
    secrets[i].resize(len);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secrets[i].data(), &len), 1);
  }
  EXPECT_EQ(secrets[0], secrets[1]);

  const UniquePkeyCtx ctx = ec_context(alice.get(), EVP_PKEY_derive_init);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), bob.get()), 1);
  Bytes prefix(16);
  size_t len = prefix.size();
  ASSERT_EQ(EVP_PKEY_derive(ctx.get(), prefix.data(), &len), 1);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(prefix, Bytes(secrets[0].begin(), secrets[0].begin() + 16));
}

TEST(QizLcEvpEc, TextControlsChooseTheGenerationCurve) {
  const struct {
    const char* name;
    int curve;
  } names[] = {{"P-384", NID_secp384r1}, {"prime256v1", NID_X9_62_prime256v1}, {"secp521r1", NID_secp521r1}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_paramgen_curve", n.name), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_param_enc", "named_curve"), 1);
    EVP_PKEY* generated = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
    const UniquePkey key(generated);
    EXPECT_EQ(ec_curve(key.get()), n.curve);

    // The parameters alone: a curve without a point.
    const UniquePkey params(EVP_PKEY_new());
    ASSERT_EQ(ctx->pmeth->paramgen(ctx.get(), params.get()), 1);
    EXPECT_EQ(ec_curve(params.get()), n.curve);
    EXPECT_EQ(EVP_PKEY_missing_parameters(params.get()), 0);
    EXPECT_EQ(EVP_PKEY_cmp_parameters(params.get(), key.get()), 1);
    EXPECT_TRUE(encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, params.get()).empty());
  }
}

// Without a chosen curve keygen takes the context key's; a copied context
// keeps the chosen one.
TEST(QizLcEvpEc, KeygenTakesTheCurveOfTheContextKeyOrOfTheCopiedContext) {
  const UniquePkey p384 = ec_generate(NID_secp384r1);
  ASSERT_TRUE(p384);
  const UniquePkeyCtx from_key(EVP_PKEY_CTX_new(p384.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(from_key.get()), 1);
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(from_key.get(), &generated), 1);
  EXPECT_EQ(ec_curve(UniquePkey(generated).get()), NID_secp384r1);

  const UniquePkeyCtx chosen(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(chosen.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(chosen.get(), NID_secp521r1), 1);
  const UniquePkeyCtx copy(EVP_PKEY_CTX_dup(chosen.get()));
  ASSERT_TRUE(copy);
  generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(copy.get(), &generated), 1);
  EXPECT_EQ(ec_curve(UniquePkey(generated).get()), NID_secp521r1);
}

TEST(QizLcEvpEc, SignSizeQueryIsTheLargestSignatureAndSignaturesVerify) {
  const UniquePkey key = ec_generate(NID_X9_62_prime256v1);
  ASSERT_TRUE(key);
  const UniquePkeyCtx ctx = ec_context(key.get(), EVP_PKEY_sign_init);
  ASSERT_TRUE(ctx);
  const Bytes digest(32, 0x5a);
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  EXPECT_EQ(len, ECDSA_size(EVP_PKEY_get0_EC_KEY(key.get())));
  Bytes sig(len);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  const UniquePkeyCtx verify = ec_context(key.get(), EVP_PKEY_verify_init);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
  sig.back() ^= 1;
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()), 0);
}

// The bits of a key without a curve are 0, with the error queue cleared.
TEST(QizLcEvpEc, BitsOfAKeyWithoutACurveAreZero) {
  const UniquePkey pkey(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_assign_EC_KEY(pkey.get(), EC_KEY_new()), 1);
  OPENSSL_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
  EXPECT_EQ(EVP_PKEY_bits(pkey.get()), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(EVP_PKEY_missing_parameters(pkey.get()), 1);
}

struct EcRefusal {
  const char* name;
  std::function<int()> run;
  int result;
  uint32_t error;  // 0: none queued
};

void PrintTo(const EcRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// A P-256 key shared by the refusals; generating one per case is slow under
// emulation.
EVP_PKEY* p256_key() {
  static EVP_PKEY* const key = ec_generate(NID_X9_62_prime256v1).release();
  return key;
}

UniquePkeyCtx ec_keygen_context() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  return ctx && EVP_PKEY_keygen_init(ctx.get()) ? std::move(ctx) : nullptr;
}

int set_peer(EVP_PKEY* peer) {
  const UniquePkeyCtx ctx = ec_context(p256_key(), EVP_PKEY_derive_init);
  return EVP_PKEY_derive_set_peer(ctx.get(), peer);
}

const EcRefusal kEcRefusals[] = {
    {"SignIntoABufferOneByteShort",
     [] {
       const UniquePkeyCtx ctx = ec_context(p256_key(), EVP_PKEY_sign_init);
       Bytes sig(71);
       size_t len = sig.size();
       return EVP_PKEY_sign(ctx.get(), sig.data(), &len, sig.data(), 32);
     },
     0, evp_error(EVP_R_BUFFER_TOO_SMALL)},
    {"PeerOfAnotherType",
     [] {
       const Bytes zero(32, 0);
       const UniquePkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, zero.data(), zero.size()));
       return set_peer(peer.get());
     },
     0, evp_error(EVP_R_DIFFERENT_KEY_TYPES)},
    {"PeerOnAnotherCurve", [] { return set_peer(ec_generate(NID_secp384r1).get()); }, 0,
     evp_error(EVP_R_DIFFERENT_PARAMETERS)},
    {"DeriveWithoutAPeer",
     [] {
       const UniquePkeyCtx ctx = ec_context(p256_key(), EVP_PKEY_derive_init);
       size_t len = 0;
       return EVP_PKEY_derive(ctx.get(), nullptr, &len);
     },
     0, evp_error(EVP_R_KEYS_NOT_SET)},
    {"UnknownCurveName", [] { return EVP_PKEY_CTX_ctrl_str(ec_keygen_context().get(), "ec_paramgen_curve", "P-999"); },
     0, evp_error(EVP_R_INVALID_CURVE)},
    {"ExplicitParameterEncoding",
     [] { return EVP_PKEY_CTX_ctrl_str(ec_keygen_context().get(), "ec_param_enc", "explicit"); }, -2, 0},
    {"ParameterEncodingOtherThanNamed", [] { return EVP_PKEY_CTX_set_ec_param_enc(ec_keygen_context().get(), 0); }, 0,
     evp_error(EVP_R_INVALID_VALUE)},
    {"KeygenWithoutACurve",
     [] {
       EVP_PKEY* pkey = nullptr;
       return EVP_PKEY_keygen(ec_keygen_context().get(), &pkey);
     },
     0, evp_error(EVP_R_NO_PARAMETERS_SET)},
    {"ParamgenWithoutACurve",
     [] {
       const UniquePkeyCtx ctx = ec_keygen_context();
       const UniquePkey pkey(EVP_PKEY_new());
       return ctx->pmeth->paramgen(ctx.get(), pkey.get());
     },
     0, evp_error(EVP_R_NO_PARAMETERS_SET)},
    {"Md5SignatureDigest",
     [] { return EVP_PKEY_CTX_set_signature_md(ec_context(p256_key(), EVP_PKEY_sign_init).get(), EVP_md5()); }, 0,
     evp_error(EVP_R_INVALID_DIGEST_TYPE)},
    {"UnknownCommand",
     [] { return EVP_PKEY_CTX_ctrl(ec_context(p256_key(), EVP_PKEY_sign_init).get(), -1, -1, 9999, 0, nullptr); }, 0,
     evp_error(EVP_R_COMMAND_NOT_SUPPORTED)},
    {"VerifyWithoutAKey",
     [] {
       const UniquePkeyCtx signer = ec_context(p256_key(), EVP_PKEY_sign_init);
       const Bytes digest(32, 0x5a);
       Bytes sig(72);
       size_t len = sig.size();
       if (EVP_PKEY_sign(signer.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
         return -1;
       }
       const UniquePkeyCtx keyless(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
       if (EVP_PKEY_verify_init(keyless.get()) != 1) {
         return -1;
       }
       return EVP_PKEY_verify(keyless.get(), sig.data(), len, digest.data(), digest.size());
     },
     0, ERR_PACK(ERR_LIB_ECDSA, ECDSA_R_MISSING_PARAMETERS)},
    {"EcKeyOfAnEd25519Key",
     [] {
       const Bytes zero(32, 0);
       const UniquePkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, zero.data(), zero.size()));
       return EVP_PKEY_get0_EC_KEY(key.get()) == nullptr ? 0 : 1;
     },
     0, evp_error(EVP_R_EXPECTING_AN_EC_KEY)},
};

class QizLcEvpEcRefusal : public ::testing::TestWithParam<EcRefusal> {};

TEST_P(QizLcEvpEcRefusal, FailsWithItsReason) {
  ASSERT_TRUE(p256_key());
  ERR_clear_error();
  EXPECT_EQ(GetParam().run(), GetParam().result);
  EXPECT_EQ(ERR_peek_last_error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpEc, QizLcEvpEcRefusal, ::testing::ValuesIn(kEcRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiz::lc::evp_testing
