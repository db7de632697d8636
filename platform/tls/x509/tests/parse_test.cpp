/*
 * Tests the certificate parser from whole certificates down to single extensions and names. Good
 * certificates come from the test PKI, and malformed ones are made by changing a few octets of a
 * good one or are read from vector files. Extension and name tests skip the certificate around
 * them: they encode just the part under test with the DER builder and hand it to parse_extensions
 * or get_distinguished_name. Most tests are tables of cases, and the case name is printed when an
 * expectation fails.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>

#include "crypto/testing/vector_files.hpp"
#include "platform/tls/x509/certificate.hpp"
#include "platform/tls/x509/distinguished_name.hpp"
#include "platform/tls/x509/extensions.hpp"
#include "platform/tls/x509/pem.hpp"
#include "platform/tls/x509/tests/der_builder.hpp"
#include "platform/tls/x509/tests/test_pki.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

using testing::Der;
using testing::test_pki;

// Midnight UTC at the start of the day, which is the form the parsed validity dates are compared
// in.
std::chrono::sys_seconds utc(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day};
}

TEST(TlsX509Parse, ReadsTheFieldsCerttoolWrote) {
  auto root = parse_certificate(test_pki()["root"]);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->key.type, KeyType::kRsa);
  EXPECT_EQ(root->key.rsa_bits, 2048u);
  EXPECT_TRUE(root->self_issued());
  EXPECT_EQ(root->not_before, utc(2020, 1, 1));
  EXPECT_EQ(root->not_after, utc(2040, 1, 1));

  auto permit = parse_certificate(test_pki()["permit_intermediate"]);
  ASSERT_TRUE(permit) << permit.error();
  EXPECT_EQ(permit->signature_algorithm, SignatureAlgorithm::kRsaPkcs1Sha256);
  EXPECT_EQ(permit->key.type, KeyType::kEcP256);
  ASSERT_TRUE(permit->basic_constraints);
  EXPECT_TRUE(permit->basic_constraints->is_ca);
  ASSERT_TRUE(permit->key_usage);
  EXPECT_TRUE(*permit->key_usage & kKeyUsageKeyCertSign);
  ASSERT_TRUE(permit->name_constraints);
  EXPECT_EQ(permit->name_constraints->permitted.dns, std::vector<std::string>{"example.com"});
  // The child is tied to its issuer twice, by key identifier and by the encoded name.
  EXPECT_TRUE(std::ranges::equal(permit->authority_key_id, root->subject_key_id));
  EXPECT_TRUE(std::ranges::equal(permit->issuer, root->subject));

  auto leaf = parse_certificate(test_pki()["leaf_ip"]);
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_EQ(leaf->signature_algorithm, SignatureAlgorithm::kEcdsaSha256);
  EXPECT_EQ(leaf->key.type, KeyType::kEd25519);
  EXPECT_EQ(leaf->server_auth_usage, true);
  // An iPAddress entry is kept as raw octets, four for IPv4, and does not show up among the DNS
  // names.
  EXPECT_EQ(leaf->ip_addresses, (std::vector<std::vector<std::uint8_t>>{{192, 0, 2, 7}}));
  EXPECT_TRUE(leaf->dns_names.empty());

  auto pss = parse_certificate(test_pki()["leaf_pss"]);
  ASSERT_TRUE(pss) << pss.error();
  EXPECT_EQ(pss->signature_algorithm, SignatureAlgorithm::kRsaPssSha256);
}

// Cuts the certificate at each length from 0 to one octet short, so the cut falls in headers,
// lengths and contents in turn. The other end is tested with one extra octet after a complete
// certificate.
TEST(TlsX509Parse, RefusesEveryPrefixAndTrailingBytes) {
  const Der& der = test_pki()["leaf_valid"];
  for (std::size_t size = 0; size < der.size(); ++size) {
    ASSERT_EQ(parse_certificate(Bytes(der).first(size)).error(), CertError::kMalformed) << size;
  }
  Der trailing = der;
  trailing.push_back(0);
  EXPECT_EQ(parse_certificate(trailing).error(), CertError::kMalformed);
}

// Offsets of the outer header, the outer signature algorithm and the
// signature BIT STRING's unused-bits octet.
struct Layout {
  std::size_t header_length;
  std::size_t outer_algorithm;
  std::size_t unused_bits;
};

// Walks the certificate's three elements: the signed part, the algorithm and the signature. Each
// read moves `outer` past one element, so after the first its position is the start of the
// algorithm. With a 4-octet header and a signed part of 300 octets the algorithm is at 304; if
// that takes 12 octets and the BIT STRING header 2, the unused-bits octet is at 304 + 12 + 2 =
// 318.
Layout layout(const Der& der) {
  CBS input, outer, element;
  CBS_init(&input, der.data(), der.size());
  std::size_t header = 0;
  CBS_get_any_asn1_element(&input, &outer, nullptr, &header);
  CBS_skip(&outer, header);
  CBS_get_any_asn1_element(&outer, &element, nullptr, nullptr);
  std::size_t algorithm = static_cast<std::size_t>(CBS_data(&outer) - der.data());
  CBS_get_any_asn1_element(&outer, &element, nullptr, nullptr);
  std::size_t bit_string_header = 0;
  CBS_get_any_asn1_element(&outer, &element, nullptr, &bit_string_header);
  return {header, algorithm, static_cast<std::size_t>(CBS_data(&element) - der.data()) + bit_string_header};
}

Der replace_first(Der der, std::string_view from, std::string_view to) {
  auto found = std::ranges::search(der, from);
  std::copy(to.begin(), to.end(), found.begin());
  return der;
}

// A .der file is taken as it is, and other files are read as PEM that must hold exactly one
// certificate. Anything else gives an empty Der, which the caller has to tell from a certificate
// the parser refuses.
Der read_vector(const std::string& name) {
  std::string text = testing::read_text(crypto::testing::vectors_root() / "x509/custom" / name);
  if (name.ends_with(".der")) {
    return {text.begin(), text.end()};
  }
  auto certificates = pem_certificates(text);
  return certificates && certificates->size() == 1 ? certificates->front() : Der{};
}

TEST(TlsX509Parse, RefusesMalformedCertificates) {
  const Der& der = test_pki()["leaf_valid"];
  Layout at = layout(der);
  ASSERT_EQ(at.header_length, 4u);  // a long-form length of two octets
  // The outer header is 30 82 and two length octets, so the contents start at offset 4.
  Der contents(der.begin() + 4, der.end());

  // Length octet 80 means that the contents run until two zero octets. BER allows this form and
  // DER does not.
  Der indefinite{0x30, 0x80};
  indefinite.insert(indefinite.end(), contents.begin(), contents.end());
  indefinite.insert(indefinite.end(), {0, 0});
  // States the same length in three octets with a leading zero. A length of 500 would be 82 01 f4
  // in DER and becomes 83 00 01 f4 here.
  Der non_minimal{0x30, 0x83, 0x00, der[2], der[3]};
  non_minimal.insert(non_minimal.end(), contents.begin(), contents.end());
  Der outer_algorithm_differs = der;
  // The algorithm is a SEQUENCE header of 2 octets, an OID header of 2 and 8 OID octets, so offset
  // 11 is the last octet of the OID.
  outer_algorithm_differs[at.outer_algorithm + 11] = 0x03;  // ecdsa-with-SHA384 outside, SHA256 inside
  Der unused_bits = der;
  // A signature is a whole number of octets, so claiming one unused bit has to be refused.
  unused_bits[at.unused_bits] = 1;

  struct Case {
    const char* name;
    Der der;
    CertError error = CertError::kMalformed;
  };
  const Case cases[] = {
      {"indefinite length", indefinite},
      {"non-minimal length", non_minimal},
      {"outer signature algorithm differs", outer_algorithm_differs},
      {"signature with unused bits", unused_bits},
      {"dNSName holding NUL", replace_first(der, "www.example.com", std::string_view("www\0example", 11))},
      {"dNSName holding non-ASCII", replace_first(der, "www.example.com", "www.ex\xc3\xa4mple")},
      {"name constraint with a broken IPv6 mask", read_vector("nc_invalid_ip_netmask.pem")},
      {"name constraint with a broken IPv4 mask", read_vector("nc_invalid_ip4_netmask.der")},
      {"name constraint of a bad length", read_vector("nc_ip_invalid_length.pem")},
      {"unknown critical extension", test_pki()["leaf_unknown_critical"], CertError::kUnknownCriticalExtension},
  };
  for (const Case& c : cases) {
    // An empty input would be refused as malformed too, and a vector that failed to load would
    // then pass for a refusal.
    ASSERT_FALSE(c.der.empty()) << c.name;
    auto parsed = parse_certificate(c.der);
    // A certificate that parses becomes an empty optional, which equals none of the expected
    // errors.
    EXPECT_EQ(parsed ? std::optional<CertError>() : parsed.error(), c.error) << c.name;
  }
  // The counterpart to the refused vectors: a parser that turned down IP name constraints
  // altogether would fail here.
  EXPECT_TRUE(parse_certificate(read_vector("nc_single_ip_netmask.pem")));
}

TEST(TlsX509Parse, ExtensionsAreReadOnceEach) {
  using testing::RawExtension;
  const RawExtension san{{0x55, 0x1d, 0x11}, testing::dns_names_value({"www.example.com"})};
  // Many distinct unknown extensions, each read once (a pairwise duplicate check would take minutes).
  std::vector<RawExtension> many{san};
  // Spreads i over three OID octets of seven bits each, with the top bit set on all but the last.
  // For i = 300 they are 80 82 2c, since 300 = 2 * 128 + 44. Three octets hold 21 bits, so the
  // 100,000 OIDs are all distinct.
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    many.push_back({{0x2b, 0x06, 0x01, 0x04, 0x01, static_cast<std::uint8_t>(0x80 | (i >> 14)),
                     static_cast<std::uint8_t>(0x80 | ((i >> 7) & 0x7f)), static_cast<std::uint8_t>(i & 0x7f)},
                    {0x05, 0x00}});
  }
  struct Case {
    const char* name;
    Der contents;
    std::optional<CertError> error;
  };
  const Case cases[] = {
      {"one subjectAltName", testing::extensions_contents({san}), std::nullopt},
      {"subjectAltName twice", testing::extensions_contents({san, san}), CertError::kMalformed},
      {"100000 unknown extensions", testing::extensions_contents(many), std::nullopt},
  };
  for (const Case& c : cases) {
    Certificate certificate;
    CBS contents;
    CBS_init(&contents, c.contents.data(), c.contents.size());
    auto parsed = parse_extensions(contents, certificate);
    EXPECT_EQ(parsed ? std::nullopt : std::optional(parsed.error()), c.error) << c.name;
    // This holds for the refused case as well: the first subjectAltName has been read by then, and
    // the second adds no name.
    EXPECT_EQ(certificate.dns_names.size(), 1u) << c.name;
  }
}

TEST(TlsX509Parse, SubjectAltNameForms) {
  constexpr unsigned kEmail = CBS_ASN1_CONTEXT_SPECIFIC | 1;
  // The directory form is constructed because its contents are a complete Name with its own
  // SEQUENCE header, whereas the other two hold bare characters.
  constexpr unsigned kDirectory = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 4;
  constexpr unsigned kUri = CBS_ASN1_CONTEXT_SPECIFIC | 6;
  const auto text = [](std::string_view value) { return Der(value.begin(), value.end()); };
  const Der name = testing::name_der({{{3, 0x0c, "Test CA"}}});
  struct Case {
    const char* name;
    std::vector<testing::RawGeneralName> names;
    bool read;
  };
  const Case cases[] = {
      {"mailbox, URI and directory name",
       {{kEmail, text("a@example.com")}, {kUri, text("https://www.example.com/")}, {kDirectory, name}},
       true},
      {"mailbox holding NUL", {{kEmail, text(std::string_view("a\0@example.com", 14))}}, false},
      {"URI holding a space", {{kUri, text("https://www.example.com/a b")}}, false},
      {"directory name that is no Name", {{kDirectory, text("Test CA")}}, false},
  };
  for (const Case& c : cases) {
    Certificate certificate;
    Der contents = testing::extensions_contents({{{0x55, 0x1d, 0x11}, testing::general_names_value(c.names)}});
    CBS input;
    CBS_init(&input, contents.data(), contents.size());
    auto parsed = parse_extensions(input, certificate);
    ASSERT_EQ(parsed.has_value(), c.read) << c.name;
    // What a refused extension leaves in `certificate` is not tested.
    if (!c.read) continue;
    EXPECT_EQ(certificate.email_addresses, std::vector<std::string>{"a@example.com"});
    EXPECT_EQ(certificate.uris, std::vector<std::string>{"https://www.example.com/"});
    ASSERT_EQ(certificate.directory_names.size(), 1u);
    EXPECT_EQ(certificate.directory_names.front().rdns.size(), 1u);
  }
}

// Parses an encoded Name into the form that operator== works on. A Name that fails to parse is
// reported as a failure of the running test, which then goes on.
DistinguishedName comparable(const Der& der) {
  DistinguishedName name;
  CBS input;
  CBS_init(&input, der.data(), der.size());
  EXPECT_TRUE(get_distinguished_name(&input, &name));
  return name;
}

TEST(TlsX509Parse, NamesCompareAsRfc5280Has) {
  using testing::name_der;
  constexpr unsigned kUtf8 = 0x0c, kPrintable = 0x13, kIa5 = 0x16;
  struct Case {
    const char* name;
    Der a;
    Der b;
    bool equal;
  };
  // UTF8String and PrintableString values are compared with case folded, outer white space dropped
  // and inner runs taken as one space, so "  Test \t  CA " equals "test ca". An IA5String has to
  // match exactly. Attributes within an RDN form a set, but the RDNs themselves are a sequence, so
  // swapping two RDNs or splitting one in two makes another name.
  const Case cases[] = {
      {"case and white space of UTF8String against PrintableString", name_der({{{3, kUtf8, "  Test \t  CA "}}}),
       name_der({{{3, kPrintable, "test ca"}}}), true},
      {"other letters", name_der({{{3, kUtf8, "Test CA"}}}), name_der({{{3, kUtf8, "Test CB"}}}), false},
      {"inner white space kept as one", name_der({{{3, kUtf8, "Test CA"}}}), name_der({{{3, kUtf8, "TestCA"}}}), false},
      {"other string types byte for byte", name_der({{{3, kIa5, "Test"}}}), name_der({{{3, kIa5, "test"}}}), false},
      {"attributes of one RDN in any order", name_der({{{3, kUtf8, "CA"}, {10, kUtf8, "Org"}}}),
       name_der({{{10, kUtf8, "Org"}, {3, kUtf8, "CA"}}}), true},
      {"RDNs in order", name_der({{{3, kUtf8, "CA"}}, {{10, kUtf8, "Org"}}}),
       name_der({{{10, kUtf8, "Org"}}, {{3, kUtf8, "CA"}}}), false},
      {"one RDN split in two", name_der({{{3, kUtf8, "CA"}, {10, kUtf8, "Org"}}}),
       name_der({{{3, kUtf8, "CA"}}, {{10, kUtf8, "Org"}}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(comparable(c.a) == comparable(c.b), c.equal) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
