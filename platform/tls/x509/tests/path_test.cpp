/*
 * Tests how a server certificate is accepted: the search for a path to a trust anchor, the rules
 * the path must meet, and the match with the server's name. The first tests run ServerCertVerifier
 * on certificates from the test PKI at a fixed time. Later ones call check_path_rules,
 * within_name_constraints or matches_server_name directly on Certificate values filled in by hand,
 * so that no signature is involved. Two limits get tests of their own, the number of signature
 * checks in a search and the number of name comparisons, since the peer chooses the certificates
 * that drive both.
 */
#include <optional>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>

#include "platform/tls/x509/extensions.hpp"
#include "platform/tls/x509/identity.hpp"
#include "platform/tls/x509/name_constraints.hpp"
#include "platform/tls/x509/path_rules.hpp"
#include "platform/tls/x509/tests/der_builder.hpp"
#include "platform/tls/x509/tests/test_pki.hpp"
#include "platform/tls/x509/verifier.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

using testing::kValidationTime;
using testing::test_pki;

// The store that most verifier tests share, holding the PKI's root as its only anchor.
RootStore test_roots() {
  RootStore roots;
  EXPECT_TRUE(roots.add_der(test_pki()["root"]));
  return roots;
}

std::vector<Bytes> certs(const std::vector<std::string>& names) {
  std::vector<Bytes> result;
  for (const std::string& name : names) result.emplace_back(test_pki()[name]);
  return result;
}

// Turns a result into its error, or nullopt when it was accepted, so that tables can state both
// outcomes in one column.
std::optional<CertError> outcome(const std::expected<void, CertError>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

TEST(TlsX509Path, CerttoolChains) {
  struct Case {
    const char* leaf;
    // Handed to the verifier beside the leaf. The root is never listed, as it comes from the
    // store.
    std::vector<std::string> intermediates;
    const char* server_name;
    std::optional<CertError> expected;
  };
  const std::vector<std::string> intermediate{"intermediate"};
  // With no candidate issuer the error is kUnknownIssuer, while a candidate whose key does not
  // verify the signature gives kBadSignature. Server names match in any case and with a trailing
  // dot, and a wildcard stands for exactly one label. An address matches neither a DNS entry with
  // the same text nor a common name. The two loop certificates lead to no anchor, so that search
  // has to end by itself with kUnknownIssuer.
  const Case cases[] = {
      {"leaf_valid", intermediate, "www.example.com", std::nullopt},
      {"leaf_valid", intermediate, "WWW.Example.COM.", std::nullopt},
      {"leaf_valid", {}, "www.example.com", CertError::kUnknownIssuer},
      {"leaf_valid", {"decoy_0"}, "www.example.com", CertError::kBadSignature},
      {"leaf_expired", intermediate, "www.example.com", CertError::kExpired},
      {"leaf_not_yet_valid", intermediate, "www.example.com", CertError::kNotYetValid},
      {"leaf_valid", intermediate, "other.example.com", CertError::kNameMismatch},
      {"leaf_wildcard", intermediate, "a.example.com", std::nullopt},
      {"leaf_wildcard", intermediate, "a.b.example.com", CertError::kNameMismatch},
      {"leaf_wildcard", intermediate, "example.com", CertError::kNameMismatch},
      {"leaf_ip", intermediate, "192.0.2.7", std::nullopt},
      {"leaf_ip", intermediate, "192.0.2.8", CertError::kNameMismatch},
      {"leaf_ip_as_dns", intermediate, "192.0.2.7", CertError::kNameMismatch},
      {"leaf_cn_only", intermediate, "www.example.com", CertError::kNameMismatch},
      {"leaf_below_noca", {"noca_intermediate"}, "www.example.com", CertError::kCaMisuse},
      {"leaf_below_pathlen0", {"below_pathlen0", "pathlen0_intermediate"}, "www.example.com", CertError::kPathLength},
      {"leaf_permitted", {"permit_intermediate"}, "www.example.com", std::nullopt},
      {"leaf_not_permitted", {"permit_intermediate"}, "www.example.org", CertError::kNameConstraint},
      {"leaf_not_excluded", {"exclude_intermediate"}, "www.example.com", std::nullopt},
      {"leaf_excluded", {"exclude_intermediate"}, "bad.example.com", CertError::kNameConstraint},
      // The wildcard would also cover the excluded name.
      {"leaf_wildcard_over_excluded", {"exclude_intermediate"}, "good.example.com", CertError::kNameConstraint},
      {"leaf_client_auth", intermediate, "www.example.com", CertError::kExtendedKeyUsage},
      {"leaf_below_client_intermediate", {"client_intermediate"}, "www.example.com", CertError::kExtendedKeyUsage},
      {"leaf_below_ed", {"ed_intermediate"}, "www.example.com", std::nullopt},
      {"leaf_pss", {}, "www.example.com", std::nullopt},
      {"leaf_unknown_critical", intermediate, "www.example.com", CertError::kUnknownCriticalExtension},
      {"leaf_sha1", intermediate, "www.example.com", CertError::kUnsupportedAlgorithm},
      {"leaf_below_rsa1024", {"rsa1024_intermediate"}, "www.example.com", CertError::kUnsupportedAlgorithm},
      {"leaf_below_loop", {"loop_a", "loop_b"}, "www.example.com", CertError::kUnknownIssuer},
  };
  RootStore roots = test_roots();
  // Built from the roots alone, so the default signature check and limits apply.
  ServerCertVerifier verifier(roots);
  for (const Case& c : cases) {
    auto result =
        verifier.verify_server_cert(test_pki()[c.leaf], certs(c.intermediates), c.server_name, kValidationTime);
    EXPECT_EQ(outcome(result), c.expected) << c.leaf << " for " << c.server_name;
  }
}

TEST(TlsX509Path, SearchStaysWithinItsLimits) {
  std::vector<std::string> names;
  // Thirty candidates give 30 * 29 * 28 = 24,360 ordered chains of three if each may issue the
  // next, far too many to try them all.
  for (int i = 0; i < 30; ++i) names.push_back("decoy_" + std::to_string(i));
  RootStore roots = test_roots();
  PathLimits limits;
  std::size_t checks = 0;

  // Taking every signature as good, the decoys could issue one another in any order.
  ServerCertVerifier credulous(
      roots, [&](const SignedData&) { return ++checks > 0; }, limits);
  EXPECT_EQ(outcome(credulous.verify_path(test_pki()["leaf_valid"], certs(names), kValidationTime)),
            CertError::kUnknownIssuer);
  // Equality shows that the budget ended the search: it was used up in full and not exceeded by a
  // single check.
  EXPECT_EQ(checks, limits.signature_budget);

  // Real signatures find the issuer among the decoys.
  checks = 0;
  // Counts the call first and then verifies for real, so failed checks are counted too.
  ServerCertVerifier verifier(
      roots, [&](const SignedData& data) { return ++checks > 0 && verify_with_bindings(data); }, limits);
  // Added last, so a search in list order meets the decoys before the real issuer.
  names.push_back("intermediate");
  EXPECT_TRUE(verifier.verify_server_cert(test_pki()["leaf_valid"], certs(names), "www.example.com", kValidationTime));
  EXPECT_LE(checks, limits.signature_budget);

  auto chain = certs({"below_pathlen0", "pathlen0_intermediate"});
  Bytes leaf = test_pki()["leaf_below_pathlen0"];
  // Within the limit the path is found, and refused for its length constraint.
  EXPECT_EQ(outcome(ServerCertVerifier(roots, verify_with_bindings, {.max_intermediates = 2})
                        .verify_path(leaf, chain, kValidationTime)),
            CertError::kPathLength);
  // With room for one intermediate this path of two is never completed. The error is then the
  // missing issuer and not the length constraint, which is checked on a finished path.
  EXPECT_EQ(outcome(ServerCertVerifier(roots, verify_with_bindings, {.max_intermediates = 1})
                        .verify_path(leaf, chain, kValidationTime)),
            CertError::kUnknownIssuer);
}

// Makes the constrained CA itself the anchor and passes no intermediates. The constraint can then
// come only from the anchor, which is not part of the list of certificates the peer sends.
TEST(TlsX509Path, AnchorNameConstraintsBindThePath) {
  RootStore roots;
  ASSERT_TRUE(roots.add_der(test_pki()["permit_intermediate"]));
  ServerCertVerifier verifier(roots);
  EXPECT_TRUE(verifier.verify_server_cert(test_pki()["leaf_permitted"], {}, "www.example.com", kValidationTime));
  EXPECT_EQ(
      outcome(verifier.verify_server_cert(test_pki()["leaf_not_permitted"], {}, "www.example.org", kValidationTime)),
      CertError::kNameConstraint);
}

TEST(TlsX509Path, ThousandsOfNamesAgainstThousandsOfSubtreesAreBounded) {
  Certificate leaf;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("host" + std::to_string(i) + ".example.com");
  // Goes through parse_extensions to show that reading 3000 names is fine and that the limit lies
  // in comparing them.
  testing::Der extensions = testing::extensions_contents({{{0x55, 0x1d, 0x11}, testing::dns_names_value(names)}});
  CBS input;
  CBS_init(&input, extensions.data(), extensions.size());
  ASSERT_TRUE(parse_extensions(input, leaf));
  ASSERT_EQ(leaf.dns_names.size(), 3000u);
  // A Certificate filled in by hand has no validity dates from a parser, and the time check would
  // otherwise decide the outcome.
  leaf.not_before = kValidationTime - std::chrono::hours(1);
  leaf.not_after = kValidationTime + std::chrono::hours(1);

  Certificate anchor;
  anchor.name_constraints.emplace().permitted.dns.assign(3000, "example.com");
  const Certificate* path[] = {&leaf};
  // Every name lies below example.com, so the names themselves are permitted. The refusal comes
  // from the 3000 * 3000 = 9,000,000 pairs to compare.
  EXPECT_EQ(outcome(check_path_rules(path, anchor, kValidationTime)), CertError::kNameConstraint);

  // A few hundred of each is within the bound.
  anchor.name_constraints->permitted.dns.resize(50);
  // 3000 names against 50 bases make 150,000 pairs, and the same names now pass.
  EXPECT_EQ(outcome(check_path_rules(path, anchor, kValidationTime)), std::nullopt);
}

// Fills a single name form and leaves the others empty, which puts no constraint on names of those
// other forms.
NameSubtrees dns_names(std::vector<std::string> bases) {
  NameSubtrees subtrees;
  subtrees.dns = std::move(bases);
  return subtrees;
}

// A base with an @ is one mailbox, a base with a leading dot covers the hosts below that domain,
// and any other base is exactly that host.
NameSubtrees mailboxes(std::vector<std::string> bases) {
  NameSubtrees subtrees;
  subtrees.email = std::move(bases);
  return subtrees;
}

// Bases follow the same rule for the leading dot and are compared with the host part of the URI
// alone, without user, port or path.
NameSubtrees uri_hosts(std::vector<std::string> bases) {
  NameSubtrees subtrees;
  subtrees.uri = std::move(bases);
  return subtrees;
}

TEST(TlsX509Path, MailboxAndUriConstraints) {
  struct Case {
    const char* name;
    NameSubtrees permitted;
    NameSubtrees excluded;
    std::vector<std::string> emails;
    std::vector<std::string> uris;
    // Addresses from the subject's emailAddress attributes. They are constrained even when a
    // subjectAltName lists mailboxes as well.
    std::vector<std::string> subject_emails;
    bool allowed;
  };
  // A name that cannot be judged is refused once its form is constrained, on either side: text
  // without an @ fails under an exclusion, and a URI with no host or with an IP literal fails
  // under a permitted base. Without a constraint on URIs, "urn:x" passes.
  const Case cases[] = {
      {"unconstrained forms pass", dns_names({"example.com"}), {}, {"a@example.org"}, {"urn:x"}, {}, true},
      {"host, any case", mailboxes({"example.com"}), {}, {"a@EXAMPLE.com"}, {}, {}, true},
      {"host, not below it", mailboxes({"example.com"}), {}, {"a@mail.example.com"}, {}, {}, false},
      {"domain, below it", mailboxes({".example.com"}), {}, {"a@mail.example.com"}, {}, {}, true},
      {"domain, not itself", mailboxes({".example.com"}), {}, {"a@example.com"}, {}, {}, false},
      {"mailbox, host in any case", mailboxes({"root@example.com"}), {}, {"root@Example.COM"}, {}, {}, true},
      {"mailbox, local part exact", mailboxes({"root@example.com"}), {}, {"Root@example.com"}, {}, {}, false},
      {"no mailbox under an exclusion", {}, mailboxes({"example.com"}), {"example.org"}, {}, {}, false},
      {"subject emailAddress beside a subjectAltName",
       mailboxes({"example.com"}),
       {},
       {"a@example.com"},
       {},
       {"a@example.org"},
       false},
      {"URI host with user and port",
       uri_hosts({".example.com"}),
       {},
       {},
       {"https://u@www.example.com:8443/x"},
       {},
       true},
      {"URI host outside", uri_hosts({".example.com"}), {}, {}, {"https://www.example.org/"}, {}, false},
      {"URI without a host", uri_hosts({".example.com"}), {}, {}, {"urn:isbn:0451450523"}, {}, false},
      {"URI with an IP literal", uri_hosts({".example.com"}), {}, {}, {"https://[2001:db8::1]/"}, {}, false},
      {"URI excluded host only", {}, uri_hosts({"example.com"}), {}, {"ftp://www.example.com/"}, {}, true},
      {"URI excluded host", {}, uri_hosts({"example.com"}), {}, {"ftp://EXAMPLE.com:21/"}, {}, false},
  };
  for (const Case& c : cases) {
    Certificate certificate;
    certificate.email_addresses = c.emails;
    certificate.uris = c.uris;
    certificate.subject_email_addresses = c.subject_emails;
    // Far more than these few names and bases need, so only the matching rules decide.
    std::size_t comparisons_left = 100;
    EXPECT_EQ(within_name_constraints({c.permitted, c.excluded}, certificate, comparisons_left), c.allowed) << c.name;
  }
}

TEST(TlsX509Path, EveryNameFormCountsAgainstTheComparisonBound) {
  Certificate certificate;
  // A subject that is not empty counts as a directory name, beside the one in directory_names.
  certificate.subject_name.rdns = {"subject"};
  certificate.directory_names.resize(1);
  certificate.email_addresses = {"a@example.com", "b@example.com"};
  certificate.uris = {"https://a.example.com/", "https://b.example.com/"};
  // Empty bases admit every name, so only the bound can refuse.
  NameConstraints constraints;
  constraints.permitted.directory.resize(1);
  constraints.permitted.email = {""};
  constraints.permitted.uri = {""};
  // One base per form makes 2 directory names, 2 mailboxes and 2 URIs, 6 comparisons in all. A
  // bound of 5 is therefore one short.
  std::size_t comparisons_left = 5;
  EXPECT_FALSE(within_name_constraints(constraints, certificate, comparisons_left));
  comparisons_left = 6;
  EXPECT_TRUE(within_name_constraints(constraints, certificate, comparisons_left));
  // The count is taken by reference and reduced, so one allowance can be carried across several
  // calls.
  EXPECT_EQ(comparisons_left, 0u);
}

TEST(TlsX509Path, ServerNameRules) {
  struct Case {
    std::vector<std::string> dns;
    const char* name;
    bool matches;
  };
  // A wildcard has to be the whole leftmost label, so "a*" matches nothing, and it stands for one
  // label, so neither "a.b.example.com" nor "example.com" fits. "*.com" is refused although
  // "example.com" has one label in its place. An IP address is not matched against DNS names, even
  // when the text is the same.
  const Case cases[] = {
      {{"*.example.com"}, "a.example.com", true},    {{"*.example.com"}, "a.b.example.com", false},
      {{"*.example.com"}, "example.com", false},     {{"*.com"}, "example.com", false},
      {{"a*.example.com"}, "ab.example.com", false}, {{"Www.Example.Com"}, "www.example.com", true},
      {{"192.0.2.7"}, "192.0.2.7", false},           {{"www.example.com"}, "www..example.com", false},
  };
  for (const Case& c : cases) {
    Certificate certificate;
    certificate.dns_names = c.dns;
    auto name = parse_server_name(c.name);
    // A server name that does not parse counts as no match, so the table needs no separate column
    // for it.
    EXPECT_EQ(name && matches_server_name(certificate, *name), c.matches) << c.dns.front() << " " << c.name;
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
