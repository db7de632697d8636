#include "platform/tls/x509/pem.hpp"

#include <gtest/gtest.h>

#include "platform/tls/x509/tests/test_pki.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

using testing::test_pki;

TEST(TlsX509Parse, PemReadsEveryBlockAndIgnoresTheTextAround) {
  std::string root = testing::read_text(test_pki().pem_file("root"));
  std::string intermediate = testing::read_text(test_pki().pem_file("intermediate"));
  std::string text = "Subject: the root\r\n" + root + "\nnotes between\n" + intermediate +
                     "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\ntrailer";
  auto blocks = parse_pem(text);
  ASSERT_TRUE(blocks) << blocks.error().to_string();
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[2].label, "PRIVATE KEY");

  auto certificates = pem_certificates(text);
  ASSERT_TRUE(certificates);
  EXPECT_EQ(*certificates, (std::vector<std::vector<std::uint8_t>>{test_pki()["root"], test_pki()["intermediate"]}));
}

TEST(TlsX509Parse, PemRefusesBrokenBlocks) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"bad base64", "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n", "PEM block \"CERTIFICATE\""},
      {"END of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n",
       "PEM block \"CERTIFICATE\" ends with \"X509 CRL\""},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAAAA\n", "PEM block \"CERTIFICATE\" has no END line"},
  };
  for (const Case& c : cases) {
    auto blocks = parse_pem(c.text);
    ASSERT_FALSE(blocks) << c.name;
    EXPECT_TRUE(blocks.error().to_string().starts_with(c.error)) << c.name << ": " << blocks.error().to_string();
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
