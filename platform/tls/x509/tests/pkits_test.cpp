// NIST PKITS (x509/PKITS_data/certs of python3-cryptography-vectors): the
// signature (4.1), validity (4.2), basic-constraints (4.6) and key-usage
// (4.7) paths. Out of scope: the DSA cases 4.1.4-4.1.6, the cRLSign cases
// 4.7.4-4.7.5 (they fail only through revocation checking), and the CRL and
// policy sections.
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
  RootStore roots;
  ASSERT_TRUE(roots.add_der(pkits("TrustAnchorRootCertificate")));
  ServerCertVerifier verifier(roots);
  for (const Case& c : cases) {
    std::vector<Der> ders;
    for (const std::string& name : c.intermediates) ders.push_back(pkits(name));
    std::vector<Bytes> intermediates(ders.begin(), ders.end());
    auto result = verifier.verify_path(pkits(c.end_entity), intermediates, kPkitsTime);
    EXPECT_EQ(result.has_value(), c.valid)
        << c.end_entity << (result ? "" : ": ") << (result ? "" : display(result.error()));
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
