// Ed25519, X25519 and Ed25519ph through the key layer: RFC 8410 encodings,
// key generation, signing and agreement, Wycheproof's Ed25519 and X25519
// cases, RFC 8032's vectors, and the refusals with their reasons.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/curve25519.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::load_wycheproof;
using kelvo::crypto::testing::vectors_root;
using kelvo::crypto::testing::WycheproofTest;

Bytes curve_file(const char* path) {
  std::ifstream in(vectors_root() / path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A key of type from a 32-byte private key through the key method.
UniquePkey curve_private_key(int type, const Bytes& priv) {
  UniquePkey pkey(EVP_PKEY_new());
  if (!EVP_PKEY_set_type(pkey.get(), type) ||
      !pkey->ameth->set_priv_raw(pkey.get(), priv.data(), priv.size(), nullptr, 0)) {
    return nullptr;
  }
  return pkey;
}

Bytes curve_raw(int (*get)(const EVP_PKEY*, uint8_t*, size_t*), const EVP_PKEY* pkey) {
  Bytes out(32);
  size_t len = out.size();
  return get(pkey, out.data(), &len) && len == 32 ? out : Bytes{};
}

// The key files of python3-cryptography-vectors.
TEST(QizLcEvpEd25519, KeyFilesDecodeAndEncodeBackUnchanged) {
  const struct {
    const char* pkcs8;
    const char* spki;
    int type;
    int size;
  } files[] = {{"asymmetric/Ed25519/ed25519-pkcs8.der", "asymmetric/Ed25519/ed25519-pub.der", EVP_PKEY_ED25519, 64},
               {"asymmetric/X25519/x25519-pkcs8.der", "asymmetric/X25519/x25519-pub.der", EVP_PKEY_X25519, 32}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.pkcs8);
    const Bytes pkcs8 = curve_file(file.pkcs8);
    const Bytes spki = curve_file(file.spki);
    const UniquePkey priv = parse_private_key(pkcs8);
    const UniquePkey pub = parse_public_key(spki);
    ASSERT_TRUE(priv);
    ASSERT_TRUE(pub);
    for (const EVP_PKEY* key : {priv.get(), pub.get()}) {
      EXPECT_EQ(EVP_PKEY_id(key), file.type);
      EXPECT_EQ(EVP_PKEY_bits(key), 253);
      EXPECT_EQ(EVP_PKEY_size(key), file.size);
    }
    EXPECT_EQ(encode_private_key(priv.get()), pkcs8);
    EXPECT_EQ(encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, pub.get()), spki);
    EXPECT_EQ(priv->ameth->pub_cmp(priv.get(), pub.get()), 1);
  }
}

// OneAsymmetricKey version 1 carries the public key, which must be the one
// the private key derives.
TEST(QizLcEvpEd25519, OneAsymmetricKeyOfEitherCurveRoundTripsAndChecksItsPublicKey) {
  for (const int type : {EVP_PKEY_X25519, EVP_PKEY_ED25519}) {
    SCOPED_TRACE(type);
    const UniquePkey key = curve_private_key(type, Bytes(32, 0x42));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 253);
    EXPECT_EQ(EVP_PKEY_size(key.get()), type == EVP_PKEY_X25519 ? 32 : 64);
    const Bytes v2 = encode_with(&EVP_PKEY_ASN1_METHOD::priv_encode_v2, key.get());
    const UniquePkey parsed = parse_private_key(v2);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_id(parsed.get()), type);
    EXPECT_EQ(encode_with(&EVP_PKEY_ASN1_METHOD::priv_encode_v2, parsed.get()), v2);
    EXPECT_EQ(curve_raw(parsed->ameth->get_priv_raw, parsed.get()), Bytes(32, 0x42));
    EXPECT_EQ(curve_raw(parsed->ameth->get_pub_raw, parsed.get()), curve_raw(key->ameth->get_pub_raw, key.get()));

    Bytes wrong_public = v2;
    wrong_public.back() ^= 1;
    ERR_clear_error();
    EXPECT_FALSE(parse_private_key(wrong_public));
    EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_DECODE_ERROR));
  }
}

struct CurveDocument {
  const char* name;
  const char* der;
  bool is_private;
  std::uint32_t error;  // 0 when it decodes
};

void PrintTo(const CurveDocument& document, std::ostream* out) { *out << document.name; }

// An Ed25519 key whose seed is 32 bytes of 0x01 and its public key.
#define ED25519_SEED "0101010101010101010101010101010101010101010101010101010101010101"
#define ED25519_PUBLIC "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c"

const CurveDocument kCurveDocuments[] = {
    {"Ed25519Public", "302a300506032b6570032100" ED25519_PUBLIC, false, 0},
    {"Ed25519PublicWithNullParameters", "302c300706032b65700500032100" ED25519_PUBLIC, false,
     evp_error(EVP_R_DECODE_ERROR)},
    {"Ed25519Public31Bytes",
     "3029300506032b6570032000"
     "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f",
     false, evp_error(EVP_R_DECODE_ERROR)},
    {"Ed25519Public33Bytes", "302b300506032b6570032200" ED25519_PUBLIC "00", false, evp_error(EVP_R_DECODE_ERROR)},
    {"Ed25519PrivateVersion1WithItsPublicKey", "3051020101300506032b657004220420" ED25519_SEED "812100" ED25519_PUBLIC,
     true, 0},
    {"Ed25519PrivateVersion1WithAnotherPublicKey",
     "3051020101300506032b657004220420" ED25519_SEED "812100" ED25519_SEED, true, evp_error(EVP_R_DECODE_ERROR)},
    {"Ed25519PrivateWithBytesAfterTheSeed", "3030020100300506032b657004240420" ED25519_SEED "0500", true,
     evp_error(EVP_R_DECODE_ERROR)},
    {"X25519PrivateWithAttributes", "3030020100300506032b656e04220420" ED25519_SEED "a000", true, 0},
};

class QizLcEvpEd25519Document : public ::testing::TestWithParam<CurveDocument> {};

TEST_P(QizLcEvpEd25519Document, DecodesOrFailsWithItsReason) {
  const Bytes der = hex(GetParam().der);
  ERR_clear_error();
  const UniquePkey key = GetParam().is_private ? parse_private_key(der) : parse_public_key(der);
  EXPECT_EQ(key == nullptr ? ERR_peek_last_error() : 0, GetParam().error);
  if (key && EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519) {
    EXPECT_EQ(curve_raw(EVP_PKEY_get_raw_public_key, key.get()), hex(ED25519_PUBLIC));
  }
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpEd25519, QizLcEvpEd25519Document, ::testing::ValuesIn(kCurveDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 8032's Ed25519 vectors as python3-cryptography-vectors carries them:
// "seed‖public:public:message:signature‖message:" per line. Every eighth
// line keeps the case short under emulation.
TEST(QizLcEvpEd25519, Rfc8032SignInputThroughDigestSign) {
  std::ifstream in(vectors_root() / "asymmetric/Ed25519/sign.input");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  for (int index = 0; std::getline(in, line); ++index) {
    if (index % 8 != 0) {
      continue;
    }
    SCOPED_TRACE(index);
    std::istringstream fields(line);
    std::string secret, public_key, message, signature;
    std::getline(fields, secret, ':');
    std::getline(fields, public_key, ':');
    std::getline(fields, message, ':');
    std::getline(fields, signature, ':');
    const UniquePkey key = curve_private_key(EVP_PKEY_ED25519, hex(secret.substr(0, 64)));
    ASSERT_TRUE(key);
    EXPECT_EQ(curve_raw(EVP_PKEY_get_raw_public_key, key.get()), hex(public_key));
    const Bytes sig = digest_sign(key.get(), nullptr, hex(message));
    EXPECT_EQ(sig, hex(signature.substr(0, 128)));
    const UniquePkey verifier(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, hex(public_key).data(), 32));
    EXPECT_TRUE(digest_verify(verifier.get(), nullptr, sig, hex(message)));
    ++cases;
  }
  EXPECT_EQ(cases, 128);
}

// RFC 8032 section 7.3, the "abc" vector.
TEST(QizLcEvpEd25519ph, Rfc8032VectorThroughDigestSignWithSha512) {
  const UniquePkey key =
      curve_private_key(EVP_PKEY_ED25519PH, hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"));
  ASSERT_TRUE(key);
  EXPECT_EQ(curve_raw(EVP_PKEY_get_raw_public_key, key.get()),
            hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"));
  const Bytes sig = digest_sign(key.get(), EVP_sha512(), to_bytes("abc"));
  EXPECT_EQ(sig, hex("98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
                     "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406"));
  EXPECT_TRUE(digest_verify(key.get(), EVP_sha512(), sig, to_bytes("abc")));
  EXPECT_FALSE(digest_verify(key.get(), EVP_sha512(), sig, to_bytes("abd")));
}

TEST(QizLcEvpEd25519Wycheproof, VerifyThroughDigestVerify) {
  const auto tests = load_wycheproof("ed25519_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  for (const WycheproofTest& t : *tests) {
    SCOPED_TRACE(t.id);
    const UniquePkey key = parse_public_key(t.bytes("publicKeyDer"));
    ASSERT_TRUE(key);
    EXPECT_EQ(digest_verify(key.get(), nullptr, t.bytes("sig"), t.bytes("msg")), t.valid());
  }
}

// The shared secret of key and peer through derive; empty when refused.
Bytes curve_derive(EVP_PKEY* key, EVP_PKEY* peer, size_t capacity = 32) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes secret(32);
  size_t len = capacity;
  if (!EVP_PKEY_derive_init(ctx.get()) || !EVP_PKEY_derive_set_peer(ctx.get(), peer) ||
      !EVP_PKEY_derive(ctx.get(), secret.data(), &len)) {
    return {};
  }
  secret.resize(len);
  return secret;
}

// Every case agrees on its secret, except the peers of small order, whose
// all-zero secret is refused with reason 134.
TEST(QizLcEvpX25519Wycheproof, AgreementThroughDerive) {
  const auto tests = load_wycheproof("x25519_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  for (const WycheproofTest& t : *tests) {
    SCOPED_TRACE(t.id);
    const UniquePkey key = curve_private_key(EVP_PKEY_X25519, t.bytes("private"));
    const Bytes public_value = t.bytes("public");
    const UniquePkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_value.data(), 32));
    ASSERT_TRUE(key);
    ASSERT_TRUE(peer);
    ERR_clear_error();
    const Bytes secret = curve_derive(key.get(), peer.get());
    if (t.bytes("shared") == Bytes(32, 0)) {
      EXPECT_TRUE(secret.empty());
      EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_INVALID_PEER_KEY));
    } else {
      EXPECT_EQ(secret, t.bytes("shared"));
    }
  }
}

UniquePkey curve_generate(int type) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_keygen(ctx.get(), &pkey)) {
    return nullptr;
  }
  return UniquePkey(pkey);
}

TEST(QizLcEvpX25519, GeneratedKeysAgreeBothWays) {
  const UniquePkey alice = curve_generate(EVP_PKEY_X25519);
  const UniquePkey bob = curve_generate(EVP_PKEY_X25519);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(bob);
  const Bytes secret = curve_derive(alice.get(), bob.get());
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret, curve_derive(bob.get(), alice.get()));
}

TEST(QizLcEvpEd25519, GeneratedKeySignsForItsPublicKey) {
  const UniquePkey key = curve_generate(EVP_PKEY_ED25519);
  ASSERT_TRUE(key);
  const Bytes public_key = curve_raw(EVP_PKEY_get_raw_public_key, key.get());
  const UniquePkey verifier(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  const Bytes message = to_bytes("sandbox");
  EXPECT_TRUE(digest_verify(verifier.get(), nullptr, digest_sign(key.get(), nullptr, message), message));
}

TEST(QizLcEvpX25519, KeypairNeverStoresAClampedPrivateKey) {
  for (int i = 0; i < 1000; ++i) {
    uint8_t public_value[32];
    uint8_t private_key[32];
    X25519_keypair(public_value, private_key);
    ASSERT_EQ(private_key[0] & 7, 7);
    ASSERT_EQ(private_key[31] & 0xc0, 0x80);
  }
}

struct CurveRefusal {
  const char* name;
  std::function<bool()> call;  // true when the call succeeded
  std::uint32_t error;
};

void PrintTo(const CurveRefusal& refusal, std::ostream* out) { *out << refusal.name; }

UniquePkey ed25519_public_only(int type) {
  return UniquePkey(EVP_PKEY_new_raw_public_key(type, nullptr, hex(ED25519_PUBLIC).data(), 32));
}

// EVP_PKEY_sign on an Ed25519ph context with a signing context set first.
bool ed25519ph_sign_with(EVP_PKEY* key, const Bytes& context, size_t digest_len, uint8_t* sig) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS params = {context.data(), context.size()};
  size_t len = 64;
  const Bytes digest(digest_len, 3);
  return EVP_PKEY_sign_init(ctx.get()) &&
         EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SIGNING_CONTEXT, 0, &params) &&
         EVP_PKEY_sign(ctx.get(), sig, &len, digest.data(), digest.size());
}

const CurveRefusal kCurveRefusals[] = {
    {"X25519DeriveAgainstTheZeroPoint",
     [] {
       const UniquePkey key = curve_private_key(EVP_PKEY_X25519, Bytes(32, 9));
       const UniquePkey zero(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(32).data(), 32));
       return !curve_derive(key.get(), zero.get()).empty();
     },
     evp_error(EVP_R_INVALID_PEER_KEY)},
    {"X25519DeriveInto31Bytes",
     [] {
       const UniquePkey key = curve_private_key(EVP_PKEY_X25519, Bytes(32, 9));
       return !curve_derive(key.get(), key.get(), 31).empty();
     },
     evp_error(EVP_R_BUFFER_TOO_SMALL)},
    {"X25519DeriveWithAPublicKey",
     [] {
       const UniquePkey key = ed25519_public_only(EVP_PKEY_X25519);
       return !curve_derive(key.get(), key.get()).empty();
     },
     evp_error(EVP_R_NOT_A_PRIVATE_KEY)},
    {"Ed25519SizeQueryWithAPublicKey",
     [] {
       const UniquePkey key = ed25519_public_only(EVP_PKEY_ED25519);
       ScopedMdCtx ctx;
       size_t len = 0;
       return EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) &&
              EVP_DigestSign(ctx.get(), nullptr, &len, nullptr, 0);
     },
     evp_error(EVP_R_NOT_A_PRIVATE_KEY)},
    {"Ed25519Verify63ByteSignature",
     [] {
       const UniquePkey key = ed25519_public_only(EVP_PKEY_ED25519);
       return digest_verify(key.get(), nullptr, Bytes(63), {});
     },
     evp_error(EVP_R_INVALID_SIGNATURE)},
    {"Ed25519GetPrivateOfAPublicKey",
     [] {
       const UniquePkey key = ed25519_public_only(EVP_PKEY_ED25519);
       return !curve_raw(key->ameth->get_priv_raw, key.get()).empty();
     },
     evp_error(EVP_R_NOT_A_PRIVATE_KEY)},
    {"Ed25519phSignWithAPublicKey",
     [] {
       const UniquePkey key = ed25519_public_only(EVP_PKEY_ED25519PH);
       uint8_t sig[64];
       return ed25519ph_sign_with(key.get(), {}, 64, sig);
     },
     evp_error(EVP_R_NOT_A_PRIVATE_KEY)},
    {"Ed25519phContextOf256Bytes",
     [] {
       const UniquePkey key = curve_private_key(EVP_PKEY_ED25519PH, Bytes(32, 1));
       uint8_t sig[64];
       return ed25519ph_sign_with(key.get(), Bytes(256, 1), 64, sig);
     },
     evp_error(EVP_R_INVALID_VALUE)},
    {"Ed25519phSign48ByteDigest",
     [] {
       const UniquePkey key = curve_private_key(EVP_PKEY_ED25519PH, Bytes(32, 1));
       uint8_t sig[64];
       return ed25519ph_sign_with(key.get(), {}, 48, sig);
     },
     evp_error(EVP_R_BUFFER_TOO_SMALL)},
    {"Ed25519phDigestOtherThanSha512",
     [] {
       const UniquePkey key = curve_private_key(EVP_PKEY_ED25519PH, Bytes(32, 1));
       ScopedMdCtx ctx;
       return EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1;
     },
     evp_error(EVP_R_COMMAND_NOT_SUPPORTED)},
    {"Ed25519phVerifyWithoutAKey",
     [] {
       const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519PH, nullptr));
       const Bytes sig(64);
       const Bytes digest(64);
       return EVP_PKEY_verify_init(ctx.get()) &&
              EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
     },
     evp_error(EVP_R_INVALID_SIGNATURE)},
    {"RawPublicKeyOfAnotherType",
     [] { return UniquePkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_HMAC, nullptr, Bytes(32).data(), 32)) != nullptr; },
     evp_error(EVP_R_UNSUPPORTED_ALGORITHM)},
};

class QizLcEvpX25519Refusal : public ::testing::TestWithParam<CurveRefusal> {};

TEST_P(QizLcEvpX25519Refusal, FailsWithItsReason) {
  ERR_clear_error();
  EXPECT_FALSE(GetParam().call());
  EXPECT_EQ(ERR_peek_last_error(), GetParam().error);
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpX25519, QizLcEvpX25519Refusal, ::testing::ValuesIn(kCurveRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QizLcEvpEd25519ph, ContextOf255BytesReadsBackAndSigns) {
  const UniquePkey key = curve_private_key(EVP_PKEY_ED25519PH, Bytes(32, 1));
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  const Bytes context(255, 0x77);
  EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS params = {context.data(), context.size()};
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SIGNING_CONTEXT, 0, &params), 1);
  EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS read = {nullptr, 0};
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_GET_SIGNING_CONTEXT, 0, &read), 1);
  EXPECT_EQ(Bytes(read.context, read.context + read.context_len), context);
  // A digest longer than 64 bytes is signed over its first 64.
  const Bytes digest(72, 5);
  uint8_t sig[64];
  size_t len = sizeof(sig);
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig, &len, digest.data(), digest.size()), 1);
  const UniquePkeyCtx verify(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(verify.get(), -1, -1, EVP_PKEY_CTRL_SIGNING_CONTEXT, 0, &params), 1);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig, len, digest.data(), 64), 1);
}

}  // namespace
}  // namespace qiz::lc::evp_testing
