// Finite-field Diffie-Hellman keys through the key layer: PKCS #3 public
// keys, the peer-value checks, agreement with and without padding, the copy
// of a context, parameter generation, and the controls with their reasons.
#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz::lc::evp_testing {
namespace {

constexpr const char* kDhPublicFile = "asymmetric/DH/dhpub.der";
constexpr uint8_t kDhAlgorithmOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};

// The 2048-bit MODP group of RFC 3526 (group 14) as a key without a key
// pair; its prime is read from the published copy.
UniquePkey group14() {
  std::ifstream in(kelvo::crypto::testing::vectors_root() / "asymmetric/DH/rfc3526.txt");
  std::string line;
  bool in_group = false;
  BIGNUM* p = nullptr;
  while (std::getline(in, line) && p == nullptr) {
    in_group = in_group || line == "COUNT = 1";
    if (in_group && line.starts_with("P = ") && BN_hex2bn(&p, line.c_str() + 4) == 0) {
      return nullptr;
    }
  }
  BIGNUM* g = BN_new();
  DH* dh = DH_new();
  UniquePkey pkey(EVP_PKEY_new());
  if (p == nullptr || g == nullptr || dh == nullptr || !BN_set_word(g, 2) || !DH_set0_pqg(dh, p, nullptr, g)) {
    BN_free(p);
    BN_free(g);
    DH_free(dh);
    return nullptr;
  }
  return EVP_PKEY_assign(pkey.get(), EVP_PKEY_DH, dh) ? std::move(pkey) : nullptr;
}

UniquePkey generate_on(EVP_PKEY* params) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(params, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_keygen(ctx.get(), &pkey)) {
    return nullptr;
  }
  return UniquePkey(pkey);
}

// Two key pairs on group 14, shared: generating them per case is slow under
// emulation.
EVP_PKEY* alice() {
  static EVP_PKEY* const key = generate_on(group14().get()).release();
  return key;
}
EVP_PKEY* bob() {
  static EVP_PKEY* const key = generate_on(alice()).release();
  return key;
}

UniquePkeyCtx derive_context(EVP_PKEY* ours, EVP_PKEY* peer) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  if (!ctx || !EVP_PKEY_derive_init(ctx.get()) || (peer != nullptr && !EVP_PKEY_derive_set_peer(ctx.get(), peer))) {
    return nullptr;
  }
  return ctx;
}

Bytes derive(EVP_PKEY_CTX* ctx) {
  size_t len = 0;
  if (!EVP_PKEY_derive(ctx, nullptr, &len)) {
    return {};
  }
  Bytes secret(len);
  if (!EVP_PKEY_derive(ctx, secret.data(), &len)) {
    return {};
  }
  secret.resize(len);
  return secret;
}

const evp::DhPkeyData* dh_data(const EVP_PKEY_CTX* ctx) { return static_cast<const evp::DhPkeyData*>(ctx->data); }

struct DhDocument {
  const char* name;
  const char* path;
  EVP_PKEY* (*parse)(CBS*);
  int reason;  // 0: decodes and is written back byte for byte
};

// Only PKCS #3 keys have a decoder: X9.42 ones name another algorithm, and
// DH has no private-key encoding.
const DhDocument kDhDocuments[] = {
    {"Pkcs3PublicKey", kDhPublicFile, EVP_parse_public_key, 0},
    {"X942PublicKey", "asymmetric/DH/dhpub_rfc5114_2.der", EVP_parse_public_key, EVP_R_UNSUPPORTED_ALGORITHM},
    {"Pkcs3PrivateKey", "asymmetric/DH/dhkey.der", EVP_parse_private_key, EVP_R_UNSUPPORTED_ALGORITHM},
    {"X942PrivateKey", "asymmetric/DH/dhkey_rfc5114_2.der", EVP_parse_private_key, EVP_R_UNSUPPORTED_ALGORITHM},
};

TEST(QizLcEvpDh, PublishedDocumentsDecodeAndRoundTripOrAreRefused) {
  for (const DhDocument& row : kDhDocuments) {
    SCOPED_TRACE(row.name);
    const Bytes der = vector_file(row.path);
    ASSERT_FALSE(der.empty());
    ERR_clear_error();
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    const UniquePkey key(row.parse(&cbs));
    if (row.reason != 0) {
      EXPECT_FALSE(key);
      EXPECT_EQ(ERR_peek_last_error(), evp_error(row.reason));
      continue;
    }
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_DH);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 1024);
    EXPECT_EQ(EVP_PKEY_size(key.get()), 128);
    EXPECT_EQ(encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, key.get()), der);
  }
}

// A SubjectPublicKeyInfo on dhpub.der's parameters with the given
// parameter bytes and BIT STRING contents after the unused-bits octet.
Bytes dh_spki(const Bytes& params, const Bytes& key) {
  CBB cbb, spki, algorithm, oid, bits;
  if (!CBB_init(&cbb, 0) || !CBB_add_asn1(&cbb, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) || !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, kDhAlgorithmOid, sizeof(kDhAlgorithmOid)) ||
      !CBB_add_bytes(&algorithm, params.data(), params.size()) || !CBB_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&bits, 0) || !CBB_add_bytes(&bits, key.data(), key.size())) {
    CBB_cleanup(&cbb);
    return {};
  }
  return finish_der(&cbb);
}

// An INTEGER of p + delta, p being dhpub.der's prime.
Bytes integer_near_p(int delta) {
  const UniquePkey key = parse_public_key(vector_file(kDhPublicFile));
  BIGNUM* value = BN_dup(DH_get0_p(static_cast<const DH*>(key->pkey)));
  if (delta < 0) {
    BN_sub_word(value, static_cast<BN_ULONG>(-delta));
  }
  CBB cbb;
  CBB_init(&cbb, 0);
  BN_marshal_asn1(&cbb, value);
  BN_free(value);
  return finish_der(&cbb);
}

Bytes dhpub_parameters() {
  const UniquePkey key = parse_public_key(vector_file(kDhPublicFile));
  CBB cbb;
  CBB_init(&cbb, 0);
  DH_marshal_parameters(&cbb, static_cast<const DH*>(key->pkey));
  return finish_der(&cbb);
}

struct PublicValue {
  const char* name;
  std::function<Bytes()> params;
  std::function<Bytes()> key;
  bool accepted;
};

const PublicValue kPublicValues[] = {
    {"Two", dhpub_parameters,
     [] {
       return Bytes{0x02, 0x01, 0x02};
     },
     true},
    {"Zero", dhpub_parameters,
     [] {
       return Bytes{0x02, 0x01, 0x00};
     },
     false},
    {"One", dhpub_parameters,
     [] {
       return Bytes{0x02, 0x01, 0x01};
     },
     false},
    {"PMinusOne", dhpub_parameters, [] { return integer_near_p(-1); }, false},
    {"P", dhpub_parameters, [] { return integer_near_p(0); }, false},
    {"TrailingBytes", dhpub_parameters,
     [] {
       return Bytes{0x02, 0x01, 0x02, 0x00};
     },
     false},
    {"NoKeyBytes", dhpub_parameters, [] { return Bytes{}; }, false},
    {"NoParameters", [] { return Bytes{}; },
     [] {
       return Bytes{0x02, 0x01, 0x02};
     },
     false},
};

TEST(QizLcEvpDh, PeerValuesAreAcceptedOnlyInsideTheGroup) {
  for (const PublicValue& row : kPublicValues) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    const UniquePkey key = parse_public_key(dh_spki(row.params(), row.key()));
    EXPECT_EQ(key != nullptr, row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_DECODE_ERROR));
    }
  }
}

TEST(QizLcEvpDh, BothSidesAgreeAndAPaddedSecretFillsThePrime) {
  ASSERT_TRUE(alice());
  ASSERT_TRUE(bob());
  EXPECT_EQ(EVP_PKEY_cmp_parameters(alice(), bob()), 1);
  const UniquePkeyCtx ours = derive_context(alice(), bob());
  const UniquePkeyCtx theirs = derive_context(bob(), alice());
  ASSERT_TRUE(ours && theirs);
  const Bytes unpadded = derive(ours.get());
  ASSERT_FALSE(unpadded.empty());
  EXPECT_EQ(derive(theirs.get()), unpadded);

  ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(ours.get(), 1), 1);
  const Bytes padded = derive(ours.get());
  ASSERT_EQ(padded.size(), 256u);
  EXPECT_EQ(Bytes(padded.end() - static_cast<std::ptrdiff_t>(unpadded.size()), padded.end()), unpadded);
  EXPECT_TRUE(std::all_of(padded.begin(), padded.end() - static_cast<std::ptrdiff_t>(unpadded.size()),
                          [](uint8_t byte) { return byte == 0; }));
}

// A copy keeps the padding choice; the generation settings go back to
// their defaults.
TEST(QizLcEvpDh, ACopyKeepsPaddingButNotTheGenerationSettings) {
  const UniquePkeyCtx ctx = derive_context(alice(), bob());
  ASSERT_TRUE(ctx);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_pad", "1"), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN, 4096, nullptr), 1);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR, 5, nullptr), 1);
  const UniquePkeyCtx copy(EVP_PKEY_CTX_dup(ctx.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(dh_data(copy.get())->pad, 1);
  EXPECT_EQ(dh_data(copy.get())->prime_len, 2048);
  EXPECT_EQ(dh_data(copy.get())->generator, 2);
  EXPECT_EQ(derive(copy.get()).size(), 256u);
}

TEST(QizLcEvpDh, GeneratesParametersOfTheChosenLength) {
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr));
  ASSERT_TRUE(ctx);
  // Below what the control allows: the safe-prime search stays short under
  // emulation.
  static_cast<evp::DhPkeyData*>(ctx->data)->prime_len = 96;
  const UniquePkey params(EVP_PKEY_new());
  ASSERT_EQ(ctx->pmeth->paramgen(ctx.get(), params.get()), 1);
  EXPECT_EQ(EVP_PKEY_bits(params.get()), 96);
  const UniquePkey key = generate_on(params.get());
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(key.get(), params.get()), 1);
}

// Numbers in text controls: leading digits count, anything else is refused
// before the control sees it.
struct TextNumber {
  const char* name;
  const char* value;
  int result;
  uint32_t error;
  int prime_len;  // afterwards
};

const TextNumber kTextNumbers[] = {
    {"TrailingLetter", "1024x", 1, 0, 1024},
    {"LeadingLetter", "x1", 0, evp_error(EVP_R_INVALID_OPERATION), 2048},
    {"Negative", "-5", 0, evp_error(EVP_R_INVALID_OPERATION), 2048},
    {"Empty", "", 0, evp_error(EVP_R_INVALID_OPERATION), 2048},
    {"BeyondInt", "2147483648", 0, evp_error(EVP_R_INVALID_OPERATION), 2048},
    {"LargestInt", "2147483647", 1, 0, INT_MAX},
    {"RejectedByTheControl", "128", -2, 0, 2048},
};

TEST(QizLcEvpDh, TextNumbersAreParsedOrRefused) {
  for (const TextNumber& row : kTextNumbers) {
    SCOPED_TRACE(row.name);
    const UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr));
    ctx->operation = EVP_PKEY_OP_PARAMGEN;
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_paramgen_prime_len", row.value), row.result);
    EXPECT_EQ(ERR_peek_last_error(), row.error);
    EXPECT_EQ(dh_data(ctx.get())->prime_len, row.prime_len);
  }
}

struct DhRefusal {
  const char* name;
  std::function<int()> run;
  int result;
  uint32_t error;  // 0: none queued
};

int dh_ctrl(int optype, int cmd, int p1) {
  const UniquePkeyCtx ctx = derive_context(alice(), nullptr);
  return EVP_PKEY_CTX_ctrl(ctx.get(), -1, optype, cmd, p1, nullptr);
}

const DhRefusal kDhRefusals[] = {
    {"DeriveWithoutAPeer",
     [] {
       size_t len = 0;
       return EVP_PKEY_derive(derive_context(alice(), nullptr).get(), nullptr, &len);
     },
     0, evp_error(EVP_R_KEYS_NOT_SET)},
    {"DeriveIntoAShortBuffer",
     [] {
       Bytes out(255);
       size_t len = out.size();
       return EVP_PKEY_derive(derive_context(alice(), bob()).get(), out.data(), &len);
     },
     0, evp_error(EVP_R_BUFFER_TOO_SMALL)},
    {"PeerOnAnotherGroup",
     [] {
       const UniquePkey other = parse_public_key(vector_file(kDhPublicFile));
       return EVP_PKEY_derive_set_peer(derive_context(alice(), nullptr).get(), other.get());
     },
     0, evp_error(EVP_R_DIFFERENT_PARAMETERS)},
    {"PrimeLength255", [] { return dh_ctrl(-1, EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN, 255); }, -2, 0},
    {"GeneratorOne", [] { return dh_ctrl(-1, EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR, 1); }, -2, 0},
    {"PrimeLengthOnADeriveContext",
     [] { return EVP_PKEY_CTX_set_dh_paramgen_prime_len(derive_context(alice(), nullptr).get(), 1024); }, 0,
     evp_error(EVP_R_INVALID_OPERATION)},
    {"UnknownCommand", [] { return dh_ctrl(-1, 9999, 0); }, 0, evp_error(EVP_R_COMMAND_NOT_SUPPORTED)},
    {"UnknownTextControl",
     [] { return EVP_PKEY_CTX_ctrl_str(derive_context(alice(), nullptr).get(), "dh_paramgen_type", "1"); }, -2, 0},
};

TEST(QizLcEvpDh, RefusalsCarryTheirReasons) {
  for (const DhRefusal& row : kDhRefusals) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(bob());
    ERR_clear_error();
    EXPECT_EQ(row.run(), row.result);
    EXPECT_EQ(ERR_peek_last_error(), row.error);
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace qiz::lc::evp_testing
