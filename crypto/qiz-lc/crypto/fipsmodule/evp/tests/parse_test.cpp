// The key parsers' framework: the outer SubjectPublicKeyInfo and
// PrivateKeyInfo structure, the algorithm lookup, and every prefix of real
// key files. A well-formed document of a type without decoders ends at
// "unsupported algorithm".
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>

#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz::lc::evp_testing {
namespace {

using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::vectors_root;

using Parser = EVP_PKEY* (*)(CBS*);

// The reason a parse of the whole of der fails with; 0 when it succeeds.
std::uint32_t parse_error(Parser parse, const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  ERR_clear_error();
  const UniquePkey key(parse(&cbs));
  const std::uint32_t error = key ? 0 : ERR_peek_last_error();
  ERR_clear_error();
  return error;
}

struct Document {
  const char* name;
  Parser parse;
  const char* der;
  int reason;
};

void PrintTo(const Document& document, std::ostream* out) { *out << document.name; }

const Document kDocuments[] = {
    {"PublicNotASequence", EVP_parse_public_key, "0400", EVP_R_DECODE_ERROR},
    {"PublicBytesAfterTheBitString", EVP_parse_public_key,
     "300c"
     "30050603"
     "2b6570"
     "030100"
     "0500",
     EVP_R_DECODE_ERROR},
    {"PublicWithoutABitString", EVP_parse_public_key,
     "3007"
     "30050603"
     "2b6570",
     EVP_R_DECODE_ERROR},
    {"PublicEmptyOidSelectsHmacWhichHasNoDecoder", EVP_parse_public_key,
     "3007"
     "30020600"
     "030100",
     EVP_R_UNSUPPORTED_ALGORITHM},
    {"PublicUnknownOid", EVP_parse_public_key,
     "300a"
     "30050603"
     "2a0304"
     "030100",
     EVP_R_UNSUPPORTED_ALGORITHM},
    {"PrivateNotASequence", EVP_parse_private_key, "0400", EVP_R_DECODE_ERROR},
    {"PrivateVersion2", EVP_parse_private_key,
     "300e"
     "020102"
     "30050603"
     "2b6570"
     "04020400",
     EVP_R_DECODE_ERROR},
    {"PrivateNegativeVersion", EVP_parse_private_key,
     "300e"
     "0201ff"
     "30050603"
     "2b6570"
     "04020400",
     EVP_R_DECODE_ERROR},
    {"PrivateWithoutThePrivateKey", EVP_parse_private_key,
     "300a"
     "020100"
     "30050603"
     "2b6570",
     EVP_R_DECODE_ERROR},
    {"PrivateVersion1", EVP_parse_private_key,
     "3014"
     "020101"
     "300b0609"
     "2a864886f70d010301"
     "04020400",
     EVP_R_UNSUPPORTED_ALGORITHM},
    {"PrivateUnknownOid", EVP_parse_private_key,
     "300e"
     "020100"
     "30050603"
     "2a0304"
     "04020400",
     EVP_R_UNSUPPORTED_ALGORITHM},
};

class QizLcEvpParseDocument : public ::testing::TestWithParam<Document> {};

TEST_P(QizLcEvpParseDocument, FailsWithItsReason) {
  EXPECT_EQ(parse_error(GetParam().parse, hex(GetParam().der)), evp_error(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpParse, QizLcEvpParseDocument, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(QizLcEvpParse, EveryPrefixOfAKeyFileIsADecodeError) {
  const struct {
    const char* path;
    Parser parse;
    std::uint32_t whole;  // the whole file's error, 0 when it parses
  } files[] = {{"asymmetric/Ed25519/ed25519-pub.der", EVP_parse_public_key, 0},
               {"asymmetric/Ed25519/ed25519-pkcs8.der", EVP_parse_private_key, 0},
               {"asymmetric/DER_Serialization/ec_public_key.der", EVP_parse_public_key, 0},
               {"asymmetric/DER_Serialization/unenc-rsa-pkcs8.der", EVP_parse_private_key, 0}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const Bytes der = read_file(vectors_root() / file.path);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(parse_error(file.parse, der), file.whole);
    for (std::size_t len = 0; len < der.size(); ++len) {
      SCOPED_TRACE(len);
      EXPECT_EQ(parse_error(file.parse, Bytes(der.begin(), der.begin() + len)), evp_error(EVP_R_DECODE_ERROR));
    }
  }
}

struct Algorithm {
  const char* name;
  const char* oid;  // DER contents
  int type;         // 0: no method
};

void PrintTo(const Algorithm& algorithm, std::ostream* out) { *out << algorithm.name; }

const Algorithm kAlgorithms[] = {
    {"Rsa", "2a864886f70d010101", EVP_PKEY_RSA},
    {"RsaX509Arc", "55080101", EVP_PKEY_RSA},
    {"RsaesOaep", "2a864886f70d010107", EVP_PKEY_RSA},
    {"RsaPss", "2a864886f70d01010a", EVP_PKEY_RSA_PSS},
    {"Ec", "2a8648ce3d0201", EVP_PKEY_EC},
    {"Dsa", "2a8648ce380401", EVP_PKEY_DSA},
    {"Ed25519", "2b6570", EVP_PKEY_ED25519},
    {"X25519", "2b656e", EVP_PKEY_X25519},
    {"MlDsa44", "608648016503040311", EVP_PKEY_PQDSA},
    {"MlDsa65", "608648016503040312", EVP_PKEY_PQDSA},
    {"MlDsa87", "608648016503040313", EVP_PKEY_PQDSA},
    {"MlKem512", "608648016503040401", EVP_PKEY_KEM},
    {"MlKem768", "608648016503040402", EVP_PKEY_KEM},
    {"MlKem1024", "608648016503040403", EVP_PKEY_KEM},
    {"Dh", "2a864886f70d010301", EVP_PKEY_DH},
    {"Empty", "", EVP_PKEY_HMAC},
    {"Sha256WithRsa", "2a864886f70d01010b", NID_undef},
    {"AnotherMlDsaArcMember", "608648016503040314", NID_undef},
};

class QizLcEvpParseAlgorithm : public ::testing::TestWithParam<Algorithm> {};

TEST_P(QizLcEvpParseAlgorithm, SelectsItsKeyMethod) {
  const Bytes oid = hex(GetParam().oid);
  Bytes algorithm = {0x06, static_cast<std::uint8_t>(oid.size())};
  algorithm.insert(algorithm.end(), oid.begin(), oid.end());
  algorithm.push_back(0x05);  // NULL parameters follow
  algorithm.push_back(0x00);
  CBS cbs;
  CBS_init(&cbs, algorithm.data(), algorithm.size());
  CBS read_oid;
  const EVP_PKEY_ASN1_METHOD* method = evp::parse_key_type(&cbs, &read_oid);
  EXPECT_EQ(method == nullptr ? NID_undef : method->pkey_id, GetParam().type);
  EXPECT_TRUE(CBS_mem_equal(&read_oid, oid.data(), oid.size()));
  EXPECT_EQ(CBS_len(&cbs), 2u);

  // Wrapped as a SubjectPublicKeyInfo with an empty key: every type with a
  // public decoder refuses it; HMAC has none.
  const int type = GetParam().type;
  const bool decodes = type != EVP_PKEY_HMAC && type != NID_undef;
  Bytes spki = {0x30, static_cast<std::uint8_t>(algorithm.size() + 5), 0x30,
                static_cast<std::uint8_t>(algorithm.size())};
  spki.insert(spki.end(), algorithm.begin(), algorithm.end());
  spki.insert(spki.end(), {0x03, 0x01, 0x00});
  EXPECT_EQ(parse_error(EVP_parse_public_key, spki),
            evp_error(decodes ? EVP_R_DECODE_ERROR : EVP_R_UNSUPPORTED_ALGORITHM));
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpParse, QizLcEvpParseAlgorithm, ::testing::ValuesIn(kAlgorithms),
                         [](const auto& info) { return std::string(info.param.name); });

// What follows the private key, checked only once a decoder exists for the
// algorithm, so tested on its own.
struct Tail {
  const char* name;
  const char* der;
  std::uint64_t version;
  bool accepted;
  bool has_public_key;
};

void PrintTo(const Tail& tail, std::ostream* out) { *out << tail.name; }

const Tail kTails[] = {
    {"Nothing", "", 0, true, false},
    {"Attributes", "a0023100", 0, true, false},
    {"MalformedAttributes", "a0050102", 0, false, false},
    {"PublicKeyInVersion1", "8103000102", 1, true, true},
    {"PublicKeyInVersion0", "8103000102", 0, false, true},
    {"AttributesThenPublicKey",
     "a000"
     "8103000102",
     1, true, true},
    {"PublicKeyThenAttributes",
     "8103000102"
     "a000",
     1, false, true},
    {"ConstructedPublicKey", "a100", 1, false, false},
    {"SomethingElse", "0500", 1, false, false},
};

class QizLcEvpParseTail : public ::testing::TestWithParam<Tail> {};

TEST_P(QizLcEvpParseTail, IsAcceptedOnlyWhenWellFormed) {
  const Bytes der = hex(GetParam().der);
  CBS tail;
  CBS_init(&tail, der.data(), der.size());
  CBS public_key;
  int has_public_key = 0;
  EXPECT_EQ(evp::parse_private_key_tail(&tail, GetParam().version, &public_key, &has_public_key), GetParam().accepted);
  EXPECT_EQ(has_public_key != 0, GetParam().has_public_key);
  if (GetParam().accepted && GetParam().has_public_key) {
    EXPECT_EQ(Bytes(CBS_data(&public_key), CBS_data(&public_key) + CBS_len(&public_key)), hex("000102"));
  }
}

INSTANTIATE_TEST_SUITE_P(QizLcEvpParse, QizLcEvpParseTail, ::testing::ValuesIn(kTails),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QizLcEvpParse, KeyBitsMustHaveNoUnusedBits) {
  for (const auto& [der, accepted] : {std::pair{"00aabb", true}, {"01aabb", false}, {"", false}}) {
    SCOPED_TRACE(der);
    const Bytes bits = hex(der);
    CBS cbs;
    CBS_init(&cbs, bits.data(), bits.size());
    EXPECT_EQ(evp::take_key_bits(&cbs), accepted);
    if (accepted) {
      EXPECT_EQ(CBS_len(&cbs), 2u);
    }
  }
}

}  // namespace
}  // namespace qiz::lc::evp_testing
