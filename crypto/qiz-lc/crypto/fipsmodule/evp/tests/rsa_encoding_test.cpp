// RSA and RSA-PSS keys through the generic parsers: published key files
// decode to the right type, size and PSS restrictions and encode back to the
// same bytes; malformed documents end at "decode error".
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"
#include "crypto/qiz-lc/crypto/rsa_extra/tests/vector_file.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::hex;
using qiz_lc_rsa_testing::pem_body;
using qiz_lc_rsa_testing::read_vector_file;

using Parser = EVP_PKEY* (*)(CBS*);

// Turns RSA key documents into keys and back, and checks what is refused on the way. parse_whole
// and encode are the two directions, and comparing their bytes as hex shows a round trip. One
// table of key files drives the parameterised test. The later tests build documents by hand:
// inner_key takes the bare RSA key out of a good file, and element, cat, private_info and
// public_info wrap it again with chosen algorithm fields or extra bytes. The error queue outlives
// a call, so tests that check a reason clear it just before the call in question.
UniquePkey parse_whole(Parser parse, const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  UniquePkey key(parse(&cbs));
  // The parser advances cbs past what it read, so a remainder means trailing bytes; the key is
  // then freed and null returned. A failed parse gives null on either branch.
  return CBS_len(&cbs) == 0 ? std::move(key) : nullptr;
}

Bytes encode(int (*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* pkey) {
  CBB cbb;
  uint8_t* data = nullptr;
  size_t len = 0;
  if (slot == nullptr || !CBB_init(&cbb, 0) || !slot(&cbb, pkey) || !CBB_finish(&cbb, &data, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  // CBB_finish hands its buffer to the caller, so it is copied into the vector and released here
  // with the allocator's own free.
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

// One file and what its key must look like. The parse pointer does double duty: the test also uses
// it to choose between the private and the public encoding slot.
struct KeyFile {
  const char* path;
  bool pem;
  Parser parse;
  int type;
  int bits;
  // The PSS restrictions: digest, MGF1 digest and salt length; none when the
  // key carries no parameters.
  int md_nid = NID_undef;
  int mgf1_nid = NID_undef;
  int salt_len = 0;
};

void PrintTo(const KeyFile& file, std::ostream* out) { *out << file.path; }

// Rows that stop after the bit count expect no PSS parameters at all. The row with SHA-256 but
// SHA-1 for MGF1 and a salt of 20 expects the standard's defaults for fields a document omits.
const KeyFile kKeyFiles[] = {
    {"asymmetric/DER_Serialization/unenc-rsa-pkcs8.der", false, EVP_parse_private_key, EVP_PKEY_RSA, 1024},
    {"asymmetric/DER_Serialization/unenc-rsa-pkcs8.pub.der", false, EVP_parse_public_key, EVP_PKEY_RSA, 1024},
    {"asymmetric/DER_Serialization/rsa_public_key.der", false, EVP_parse_public_key, EVP_PKEY_RSA, 2048},
    {"asymmetric/PKCS8/rsa_pss_2048.pem", true, EVP_parse_private_key, EVP_PKEY_RSA_PSS, 2048},
    {"asymmetric/PKCS8/rsa_pss_2048_pub.der", false, EVP_parse_public_key, EVP_PKEY_RSA_PSS, 2048},
    {"asymmetric/PKCS8/rsa_pss_2048_hash.pem", true, EVP_parse_private_key, EVP_PKEY_RSA_PSS, 2048, NID_sha256,
     NID_sha1, 20},
    {"asymmetric/PKCS8/rsa_pss_2048_hash_mask.pem", true, EVP_parse_private_key, EVP_PKEY_RSA_PSS, 2048, NID_sha256,
     NID_sha256, 20},
    {"asymmetric/PKCS8/rsa_pss_2048_hash_mask_salt.pem", true, EVP_parse_private_key, EVP_PKEY_RSA_PSS, 2048,
     NID_sha256, NID_sha256, 32},
};

class QizLcEvpRsaKeyFile : public ::testing::TestWithParam<KeyFile> {};

TEST_P(QizLcEvpRsaKeyFile, DecodesWithItsTypeSizeAndRestrictions) {
  const KeyFile& file = GetParam();
  const Bytes contents = read_vector_file(file.path);
  // PEM files are reduced to their DER body first, because the parsers and the round trip below
  // both work on DER.
  const Bytes der = file.pem ? pem_body(contents) : contents;
  ASSERT_FALSE(der.empty());
  const UniquePkey key = parse_whole(file.parse, der);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_id(key.get()), file.type);
  EXPECT_EQ(EVP_PKEY_bits(key.get()), file.bits);
  // The size is in bytes: 1024 bits give 128 and 2048 give 256.
  EXPECT_EQ(EVP_PKEY_size(key.get()), file.bits / 8);
  // The pointer is borrowed from key and is not freed here.
  const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  ASSERT_NE(rsa, nullptr);
  if (file.md_nid == NID_undef) {
    EXPECT_EQ(rsa->pss_params, nullptr);
  } else {
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1_md = nullptr;
    int salt_len = 0;
    ASSERT_TRUE(RSASSA_PSS_PARAMS_get(rsa->pss_params, &md, &mgf1_md, &salt_len));
    EXPECT_EQ(EVP_MD_type(md), file.md_nid);
    EXPECT_EQ(EVP_MD_type(mgf1_md), file.mgf1_nid);
    EXPECT_EQ(salt_len, file.salt_len);
  }
  // RSA keys write back the bytes they came from; RSA-PSS keys are read only.
  auto* slot = file.parse == EVP_parse_private_key ? key->ameth->priv_encode : key->ameth->pub_encode;
  if (file.type == EVP_PKEY_RSA) {
    // Comparing hex strings makes a mismatch readable in the failure message.
    EXPECT_EQ(encode_hex(encode(slot, key.get())), encode_hex(der));
  } else {
    // RSA-PSS keys have no encoder in either direction, so the slot itself is checked and never
    // called.
    EXPECT_EQ(slot, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpRsa, QizLcEvpRsaKeyFile, ::testing::ValuesIn(kKeyFiles));

TEST(QizLcEvpRsaEncoding, PublicComparisonLooksAtModulusAndExponent) {
  const UniquePkey private_key =
      parse_whole(EVP_parse_private_key, read_vector_file("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der"));
  const UniquePkey its_public =
      parse_whole(EVP_parse_public_key, read_vector_file("asymmetric/DER_Serialization/unenc-rsa-pkcs8.pub.der"));
  const UniquePkey other =
      parse_whole(EVP_parse_public_key, read_vector_file("asymmetric/DER_Serialization/rsa_public_key.der"));
  // All three must have parsed, since the lines below dereference them.
  ASSERT_TRUE(private_key && its_public && other);
  // The result is 1 for equal and 0 for different, and a private key may be compared with a public
  // one.
  EXPECT_EQ(private_key->ameth->pub_cmp(private_key.get(), its_public.get()), 1);
  EXPECT_EQ(private_key->ameth->pub_cmp(private_key.get(), other.get()), 0);
  // The public half of a private key writes as the published public key.
  EXPECT_EQ(encode_hex(encode(private_key->ameth->pub_encode, private_key.get())),
            encode_hex(read_vector_file("asymmetric/DER_Serialization/unenc-rsa-pkcs8.pub.der")));
}

TEST(QizLcEvpRsaEncoding, TypedAccessors) {
  const UniquePkey parsed =
      parse_whole(EVP_parse_private_key, read_vector_file("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der"));
  ASSERT_TRUE(parsed);
  RSA* rsa = EVP_PKEY_get0_RSA(parsed.get());
  const UniquePkey shared(EVP_PKEY_new());
  // The set1 form takes its own reference, so parsed and shared can each free their key. The
  // pointer comparison below shows that the RSA object is shared and not copied.
  ASSERT_EQ(EVP_PKEY_set1_RSA(shared.get(), rsa), 1);
  EXPECT_EQ(EVP_PKEY_id(shared.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get0_RSA(shared.get()), rsa);
  EXPECT_EQ(EVP_PKEY_assign_RSA(shared.get(), nullptr), 0);

  const UniquePkey x25519(EVP_PKEY_new());
  // Setting the type gives a key of another kind without any key material, which is enough for the
  // accessor to refuse it.
  ASSERT_EQ(EVP_PKEY_set_type(x25519.get(), EVP_PKEY_X25519), 1);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_get0_RSA(x25519.get()), nullptr);
  EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_EXPECTING_AN_RSA_KEY));
}

// The contents of unenc-rsa-pkcs8.der's RSAPrivateKey and of
// unenc-rsa-pkcs8.pub.der's RSAPublicKey.
Bytes inner_key(const char* path, CBS_ASN1_TAG container) {
  const Bytes der = read_vector_file(path);
  CBS cbs, outer, skipped, key;
  CBS_init(&cbs, der.data(), der.size());
  // PKCS #8 starts with a version INTEGER and then has the algorithm SEQUENCE and an OCTET STRING.
  // A public key document has no version, only the algorithm and a BIT STRING. So the INTEGER is
  // skipped for the OCTET STRING container alone.
  if (!CBS_get_asn1(&cbs, &outer, CBS_ASN1_SEQUENCE) ||
      (container == CBS_ASN1_OCTETSTRING && !CBS_get_asn1(&outer, &skipped, CBS_ASN1_INTEGER)) ||
      !CBS_get_asn1(&outer, &skipped, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&outer, &key, container)) {
    return {};
  }
  // A BIT STRING's contents begin with a count of unused bits. That byte is dropped here, and
  // public_info puts it back.
  const size_t skip = container == CBS_ASN1_BITSTRING ? 1 : 0;
  return Bytes(CBS_data(&key) + skip, CBS_data(&key) + CBS_len(&key));
}

// Wraps contents in one DER element and returns empty bytes on failure. The length is filled in by
// CBB_finish: the 11 bytes of kRsaOid in a SEQUENCE become 30 0b and then those 11 bytes.
Bytes element(CBS_ASN1_TAG tag, const Bytes& contents) {
  CBB cbb, child;
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!CBB_init(&cbb, 0) || !CBB_add_asn1(&cbb, &child, tag) ||
      !CBB_add_bytes(&child, contents.data(), contents.size()) || !CBB_finish(&cbb, &data, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

// Joins the parts in order with nothing between them, so each part must already be a whole element
// or raw contents.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// This and the constants below include their own tag and length, so cat can join them straight
// into an algorithm's contents.
const Bytes kRsaOid = hex("06092a864886f70d010101");
const Bytes kPssOid = hex("06092a864886f70d01010a");
const Bytes kNull = hex("0500");
// [1] BIT STRING contents: no unused bits, no key bytes.
const Bytes kPublicKeyField = hex("810100");
// RSASSA-PSS-params { hashAlgorithm [0] { SHA-256 } }.
const Bytes kPssSha256 = hex("3011a00f300d06096086480165030402010500");

// A version of 0 is written as 0 and any other value as 1. The tail lands after the key but inside
// the outer SEQUENCE, where PKCS #8 puts its optional fields.
Bytes private_info(uint8_t version, const Bytes& algorithm, const Bytes& key, const Bytes& tail = {}) {
  return element(CBS_ASN1_SEQUENCE, cat({hex(version == 0 ? "020100" : "020101"), element(CBS_ASN1_SEQUENCE, algorithm),
                                         element(CBS_ASN1_OCTETSTRING, key), tail}));
}

Bytes public_info(const Bytes& algorithm, const Bytes& key) {
  return element(CBS_ASN1_SEQUENCE,
                 cat({element(CBS_ASN1_SEQUENCE, algorithm), element(CBS_ASN1_BITSTRING, cat({hex("00"), key}))}));
}

TEST(QizLcEvpRsaEncoding, DocumentsAcceptedOrRefused) {
  const Bytes private_key = inner_key("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der", CBS_ASN1_OCTETSTRING);
  const Bytes public_key = inner_key("asymmetric/DER_Serialization/unenc-rsa-pkcs8.pub.der", CBS_ASN1_BITSTRING);
  // An empty key would make the refusal rows pass for the wrong reason.
  ASSERT_FALSE(private_key.empty());
  ASSERT_FALSE(public_key.empty());
  // The rows differ from a good document in one respect. Extra bytes are added inside a container
  // whose length covers them, so the outer structure stays well formed and the inner parse has to
  // notice. Two contrasts matter: missing parameters are refused for a private RSA key but
  // accepted for a public one, and the public key field is refused for RSA but ignored for
  // RSA-PSS. In the negative modulus row, 02 01 ff is the integer -1.
  const struct {
    const char* name;
    Parser parse;
    Bytes der;
    int type;  // 0: refused with "decode error"
  } cases[] = {
      {"RsaWithPublicKeyField", EVP_parse_private_key, private_info(1, cat({kRsaOid, kNull}), private_key, kPublicKeyField), 0},
      {"PssWithPublicKeyFieldIgnored", EVP_parse_private_key,
       private_info(1, cat({kPssOid, kPssSha256}), private_key, kPublicKeyField), EVP_PKEY_RSA_PSS},
      {"RsaPrivateWithoutParameters", EVP_parse_private_key, private_info(0, kRsaOid, private_key), 0},
      {"RsaPrivateWithTwoNulls", EVP_parse_private_key, private_info(0, cat({kRsaOid, kNull, kNull}), private_key), 0},
      {"RsaPrivateWithNonEmptyNull", EVP_parse_private_key, private_info(0, cat({kRsaOid, hex("050100")}), private_key), 0},
      {"RsaPrivateTrailingBytes", EVP_parse_private_key, private_info(0, cat({kRsaOid, kNull}), cat({private_key, hex("00")})), 0},
      {"RsaPublicWithoutParameters", EVP_parse_public_key, public_info(kRsaOid, public_key), EVP_PKEY_RSA},
      {"RsaPublicTrailingBytes", EVP_parse_public_key, public_info(cat({kRsaOid, kNull}), cat({public_key, hex("00")})), 0},
      {"RsaPublicNegativeModulus", EVP_parse_public_key, public_info(cat({kRsaOid, kNull}), hex("30060201ff020103")), 0},
      {"PssUnknownHash", EVP_parse_public_key,
       public_info(cat({kPssOid, hex("3011a00f300d06096086480165030402ff0500")}), public_key), 0},
      {"PssParametersTrailingBytes", EVP_parse_public_key,
       public_info(cat({kPssOid, kPssSha256, kNull}), public_key), 0},
      {"PssMaskDigestOtherThanTheHash", EVP_parse_private_key,
       pem_body(read_vector_file("asymmetric/PKCS8/rsa_pss_2048_hash_mask_diff.pem")), 0},
      // MGF1 with SHA-256 beside the default SHA-1 hash.
      {"PssMaskDigestOtherThanTheDefaultHash", EVP_parse_public_key,
       public_info(cat({kPssOid, hex("301ea11c301a06092a864886f70d010108300d06096086480165030402010500")}), public_key),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBS cbs;
    CBS_init(&cbs, c.der.data(), c.der.size());
    ERR_clear_error();
    const UniquePkey key(c.parse(&cbs));
    if (c.type == 0) {
      EXPECT_FALSE(key);
      // Deeper layers may queue their own reasons first, so only the newest entry is compared.
      EXPECT_EQ(ERR_peek_last_error(), evp_error(EVP_R_DECODE_ERROR));
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_id(key.get()), c.type);
    }
  }
}

// A 1024-bit key leaves room for at most 128 - 32 - 2 = 94 bytes of salt
// beside a SHA-256 digest.
TEST(QizLcEvpRsaEncoding, PssKeySaltMustFitTheKey) {
  const Bytes private_key = inner_key("asymmetric/DER_Serialization/unenc-rsa-pkcs8.der", CBS_ASN1_OCTETSTRING);
  ASSERT_FALSE(private_key.empty());
  // In hex, 5e is 94, the largest salt that fits, and 5f is 95, one too many.
  const struct {
    const char* salt;
    int result;
    int reason;
  } cases[] = {{"5e", 1, 0}, {"5f", 0, EVP_R_INVALID_PSS_SALT_LEN_FOR_KEY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    // The constant ends just before the value of a one-byte INTEGER, so the salt must be exactly
    // two hex digits, and below 80 to stay positive. The outer length 16 is 22 bytes: 17 for the
    // hash field and 5 for the salt field.
    const Bytes params = hex(std::string("3016a00f300d06096086480165030402010500a2030201") + c.salt);
    const UniquePkey key = parse_whole(EVP_parse_private_key, private_info(0, cat({kPssOid, params}), private_key));
    // Both keys parse. The salt is weighed against the key size only when a verification starts.
    ASSERT_TRUE(key);
    const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), c.result);
    EXPECT_EQ(ERR_peek_last_error(), c.reason == 0 ? 0u : evp_error(c.reason));
  }
  ERR_clear_error();
}

}  // namespace
}  // namespace qiz::lc::evp_testing
