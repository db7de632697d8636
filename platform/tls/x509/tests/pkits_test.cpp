// NIST PKITS (x509/PKITS_data/certs of python3-cryptography-vectors): the
// signature (4.1), validity (4.2), name-chaining (4.3), basic-constraints
// (4.6), key-usage (4.7) and name-constraints (4.13) paths. Out of scope: the
// DSA cases 4.1.4-4.1.6, the cRLSign cases 4.7.4-4.7.5 (they fail only
// through revocation checking), and the CRL and policy sections.
#include <optional>

#include <gtest/gtest.h>

#include "crypto/testing/vector_files.hpp"
#include "platform/tls/x509/tests/test_pki.hpp"
#include "platform/tls/x509/verifier.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

using testing::Der;

// Inside the validity of every certificate the valid paths use.
constexpr std::chrono::sys_seconds kPkitsTime{std::chrono::sys_days{std::chrono::year{2020} / 6 / 1}};

Der pkits(const std::string& name) {
  std::string text = testing::read_text(crypto::testing::vectors_root() / "x509/PKITS_data/certs" / (name + ".crt"));
  return {text.begin(), text.end()};
}

std::expected<void, CertError> verify_pkits_path(const char* end_entity, const std::vector<std::string>& chain) {
  static const RootStore roots = [] {
    RootStore store;
    EXPECT_TRUE(store.add_der(pkits("TrustAnchorRootCertificate")));
    return store;
  }();
  std::vector<Der> ders;
  for (const std::string& name : chain) ders.push_back(pkits(name));
  std::vector<Bytes> intermediates(ders.begin(), ders.end());
  return ServerCertVerifier(roots).verify_path(pkits(end_entity), intermediates, kPkitsTime);
}

TEST(TlsX509Pkits, SignatureValidityBasicConstraintsAndKeyUsage) {
  struct Case {
    const char* end_entity;
    std::vector<std::string> intermediates;
    bool valid;
  };
  const std::vector<std::string> good{"GoodCACert"};
  const std::vector<std::string> pathlen6_11{"pathLenConstraint6subsubsubCA11XCert", "pathLenConstraint6subsubCA11Cert",
                                             "pathLenConstraint6subCA1Cert", "pathLenConstraint6CACert"};
  const std::vector<std::string> pathlen6_41{"pathLenConstraint6subsubsubCA41XCert", "pathLenConstraint6subsubCA41Cert",
                                             "pathLenConstraint6subCA4Cert", "pathLenConstraint6CACert"};
  const std::vector<std::string> pathlen6_00{"pathLenConstraint6subsubCA00Cert", "pathLenConstraint6subCA0Cert",
                                             "pathLenConstraint6CACert"};
  const Case cases[] = {
      // 4.1
      {"ValidCertificatePathTest1EE", good, true},
      {"InvalidCASignatureTest2EE", {"BadSignedCACert"}, false},
      {"InvalidEESignatureTest3EE", good, false},
      // 4.2
      {"InvalidCAnotBeforeDateTest1EE", {"BadnotBeforeDateCACert"}, false},
      {"InvalidEEnotBeforeDateTest2EE", good, false},
      {"Validpre2000UTCnotBeforeDateTest3EE", good, true},
      {"ValidGeneralizedTimenotBeforeDateTest4EE", good, true},
      {"InvalidCAnotAfterDateTest5EE", {"BadnotAfterDateCACert"}, false},
      {"InvalidEEnotAfterDateTest6EE", good, false},
      {"Invalidpre2000UTCEEnotAfterDateTest7EE", good, false},
      {"ValidGeneralizedTimenotAfterDateTest8EE", good, true},
      // 4.6
      {"InvalidMissingbasicConstraintsTest1EE", {"MissingbasicConstraintsCACert"}, false},
      {"InvalidcAFalseTest2EE", {"basicConstraintsCriticalcAFalseCACert"}, false},
      {"InvalidcAFalseTest3EE", {"basicConstraintsNotCriticalcAFalseCACert"}, false},
      {"ValidbasicConstraintsNotCriticalTest4EE", {"basicConstraintsNotCriticalCACert"}, true},
      {"InvalidpathLenConstraintTest5EE", {"pathLenConstraint0subCACert", "pathLenConstraint0CACert"}, false},
      {"InvalidpathLenConstraintTest6EE", {"pathLenConstraint0subCACert", "pathLenConstraint0CACert"}, false},
      {"ValidpathLenConstraintTest7EE", {"pathLenConstraint0CACert"}, true},
      {"ValidpathLenConstraintTest8EE", {"pathLenConstraint0CACert"}, true},
      {"InvalidpathLenConstraintTest9EE", pathlen6_00, false},
      {"InvalidpathLenConstraintTest10EE", pathlen6_00, false},
      {"InvalidpathLenConstraintTest11EE", pathlen6_11, false},
      {"InvalidpathLenConstraintTest12EE", pathlen6_11, false},
      {"ValidpathLenConstraintTest13EE", pathlen6_41, true},
      {"ValidpathLenConstraintTest14EE", pathlen6_41, true},
      {"ValidSelfIssuedpathLenConstraintTest15EE",
       {"pathLenConstraint0SelfIssuedCACert", "pathLenConstraint0CACert"},
       true},
      {"InvalidSelfIssuedpathLenConstraintTest16EE",
       {"pathLenConstraint0subCA2Cert", "pathLenConstraint0SelfIssuedCACert", "pathLenConstraint0CACert"},
       false},
      {"ValidSelfIssuedpathLenConstraintTest17EE",
       {"pathLenConstraint1SelfIssuedsubCACert", "pathLenConstraint1subCACert", "pathLenConstraint1SelfIssuedCACert",
        "pathLenConstraint1CACert"},
       true},
      // 4.7
      {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", {"keyUsageCriticalkeyCertSignFalseCACert"}, false},
      {"InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", {"keyUsageNotCriticalkeyCertSignFalseCACert"}, false},
      {"ValidkeyUsageNotCriticalTest3EE", {"keyUsageNotCriticalCACert"}, true},
  };
  for (const Case& c : cases) {
    auto result = verify_pkits_path(c.end_entity, c.intermediates);
    EXPECT_EQ(result.has_value(), c.valid)
        << c.end_entity << (result ? "" : ": ") << (result ? "" : display(result.error()));
  }
}

// Names compare as RFC 5280 section 7.1 has it; constraints bind directory
// names (subject and subjectAltName), DNS names, mailboxes (subjectAltName and
// the subject's emailAddress) and URIs.
TEST(TlsX509Pkits, NameChainingAndNameConstraints) {
  struct Case {
    const char* end_entity;
    std::vector<std::string> intermediates;
    std::optional<CertError> expected;
  };
  const std::vector<std::string> good{"GoodCACert"};
  const std::vector<std::string> dn1{"nameConstraintsDN1CACert"};
  const std::vector<std::string> dn3{"nameConstraintsDN3CACert"};
  const std::vector<std::string> dn1_sub1{"nameConstraintsDN1subCA1Cert", "nameConstraintsDN1CACert"};
  const std::vector<std::string> dn1_sub2{"nameConstraintsDN1subCA2Cert", "nameConstraintsDN1CACert"};
  const std::vector<std::string> dn1_sub3{"nameConstraintsDN1subCA3Cert", "nameConstraintsDN1CACert"};
  const std::vector<std::string> dn3_sub1{"nameConstraintsDN3subCA1Cert", "nameConstraintsDN3CACert"};
  const std::vector<std::string> dn3_sub2{"nameConstraintsDN3subCA2Cert", "nameConstraintsDN3CACert"};
  const auto unchained = CertError::kUnknownIssuer;
  const auto outside = CertError::kNameConstraint;
  const Case cases[] = {
      // 4.3
      {"InvalidNameChainingTest1EE", good, unchained},
      {"InvalidNameChainingOrderTest2EE", {"NameOrderingCACert"}, unchained},
      {"ValidNameChainingWhitespaceTest3EE", good, std::nullopt},
      {"ValidNameChainingWhitespaceTest4EE", good, std::nullopt},
      {"ValidNameChainingCapitalizationTest5EE", good, std::nullopt},
      {"ValidNameUIDsTest6EE", {"UIDCACert"}, std::nullopt},
      {"ValidRFC3280MandatoryAttributeTypesTest7EE", {"RFC3280MandatoryAttributeTypesCACert"}, std::nullopt},
      {"ValidRFC3280OptionalAttributeTypesTest8EE", {"RFC3280OptionalAttributeTypesCACert"}, std::nullopt},
      {"ValidUTF8StringEncodedNamesTest9EE", {"UTF8StringEncodedNamesCACert"}, std::nullopt},
      {"ValidRolloverfromPrintableStringtoUTF8StringTest10EE",
       {"RolloverfromPrintableStringtoUTF8StringCACert"},
       std::nullopt},
      {"ValidUTF8StringCaseInsensitiveMatchTest11EE", {"UTF8StringCaseInsensitiveMatchCACert"}, std::nullopt},
      // 4.13
      {"ValidDNnameConstraintsTest1EE", dn1, std::nullopt},
      {"InvalidDNnameConstraintsTest2EE", dn1, outside},
      {"InvalidDNnameConstraintsTest3EE", dn1, outside},
      {"ValidDNnameConstraintsTest4EE", dn1, std::nullopt},
      {"ValidDNnameConstraintsTest5EE", {"nameConstraintsDN2CACert"}, std::nullopt},
      {"ValidDNnameConstraintsTest6EE", dn3, std::nullopt},
      {"InvalidDNnameConstraintsTest7EE", dn3, outside},
      {"InvalidDNnameConstraintsTest8EE", {"nameConstraintsDN4CACert"}, outside},
      {"InvalidDNnameConstraintsTest9EE", {"nameConstraintsDN4CACert"}, outside},
      {"InvalidDNnameConstraintsTest10EE", {"nameConstraintsDN5CACert"}, outside},
      {"ValidDNnameConstraintsTest11EE", {"nameConstraintsDN5CACert"}, std::nullopt},
      {"InvalidDNnameConstraintsTest12EE", dn1_sub1, outside},
      {"InvalidDNnameConstraintsTest13EE", dn1_sub2, outside},
      {"ValidDNnameConstraintsTest14EE", dn1_sub2, std::nullopt},
      {"InvalidDNnameConstraintsTest15EE", dn3_sub1, outside},
      {"InvalidDNnameConstraintsTest16EE", dn3_sub1, outside},
      {"InvalidDNnameConstraintsTest17EE", dn3_sub2, outside},
      {"ValidDNnameConstraintsTest18EE", dn3_sub2, std::nullopt},
      {"ValidDNnameConstraintsTest19EE",
       {"nameConstraintsDN1SelfIssuedCACert", "nameConstraintsDN1CACert"},
       std::nullopt},
      {"InvalidDNnameConstraintsTest20EE", dn1, outside},
      {"ValidRFC822nameConstraintsTest21EE", {"nameConstraintsRFC822CA1Cert"}, std::nullopt},
      {"InvalidRFC822nameConstraintsTest22EE", {"nameConstraintsRFC822CA1Cert"}, outside},
      {"ValidRFC822nameConstraintsTest23EE", {"nameConstraintsRFC822CA2Cert"}, std::nullopt},
      {"InvalidRFC822nameConstraintsTest24EE", {"nameConstraintsRFC822CA2Cert"}, outside},
      {"ValidRFC822nameConstraintsTest25EE", {"nameConstraintsRFC822CA3Cert"}, std::nullopt},
      {"InvalidRFC822nameConstraintsTest26EE", {"nameConstraintsRFC822CA3Cert"}, outside},
      {"ValidDNandRFC822nameConstraintsTest27EE", dn1_sub3, std::nullopt},
      {"InvalidDNandRFC822nameConstraintsTest28EE", dn1_sub3, outside},
      {"InvalidDNandRFC822nameConstraintsTest29EE", dn1_sub3, outside},
      {"ValidDNSnameConstraintsTest30EE", {"nameConstraintsDNS1CACert"}, std::nullopt},
      {"InvalidDNSnameConstraintsTest31EE", {"nameConstraintsDNS1CACert"}, outside},
      {"ValidDNSnameConstraintsTest32EE", {"nameConstraintsDNS2CACert"}, std::nullopt},
      {"InvalidDNSnameConstraintsTest33EE", {"nameConstraintsDNS2CACert"}, outside},
      {"ValidURInameConstraintsTest34EE", {"nameConstraintsURI1CACert"}, std::nullopt},
      {"InvalidURInameConstraintsTest35EE", {"nameConstraintsURI1CACert"}, outside},
      {"ValidURInameConstraintsTest36EE", {"nameConstraintsURI2CACert"}, std::nullopt},
      {"InvalidURInameConstraintsTest37EE", {"nameConstraintsURI2CACert"}, outside},
      {"InvalidDNSnameConstraintsTest38EE", {"nameConstraintsDNS1CACert"}, outside},
  };
  for (const Case& c : cases) {
    auto result = verify_pkits_path(c.end_entity, c.intermediates);
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error()), c.expected) << c.end_entity;
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
