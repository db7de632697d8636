#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tls/x509/tests/test_pki.hpp"
#include "platform/tls/x509/verifier.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

using testing::test_pki;

EnvLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    return found == values.end() ? std::nullopt : std::optional(found->second);
  };
}

std::size_t count_begin_lines(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = text.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  return count;
}

class TlsRootStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvo-root-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  std::string pem(const std::string& name) { return testing::read_text(test_pki().pem_file(name)); }

  std::filesystem::path dir_;
};

TEST_F(TlsRootStore, EveryCertificateOfTheDebianBundleParses) {
  const std::string bundle = testing::read_text("/etc/ssl/certs/ca-certificates.crt");
  LoadedRoots roots = load_native_roots(shared_types::HostPaths(), environment({}));
  EXPECT_EQ(roots.errors, std::vector<std::string>{});
  EXPECT_EQ(roots.store.anchors().size(), count_begin_lines(bundle));
  EXPECT_GT(roots.store.anchors().size(), 100u);
}

TEST_F(TlsRootStore, ReadsTheHostBundleOrWhatTheEnvironmentNames) {
  write("host/etc/ssl/certs/ca-certificates.crt", pem("root"));
  EXPECT_EQ(load_native_roots(shared_types::HostPaths(dir_ / "host"), environment({})).store.anchors().size(), 1u);

  auto file = write("file.pem", pem("root"));
  write("dir/one.pem", pem("intermediate"));
  write("dir/two.pem", pem("permit_intermediate"));
  write("dir/notes.txt", "no certificates here\n");
  // A block whose base64 is good but whose certificate is not.
  write("dir/broken.pem", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n");
  LoadedRoots roots =
      load_native_roots(shared_types::HostPaths(dir_ / "host"),
                        environment({{"SSL_CERT_FILE", file.string()},
                                     {"SSL_CERT_DIR", "/nonexistent-x509:" + (dir_ / "dir").string()}}));
  ASSERT_EQ(roots.store.anchors().size(), 3u);
  EXPECT_TRUE(std::ranges::equal(roots.store.anchors()[0].der, test_pki()["root"]));
  ASSERT_EQ(roots.errors.size(), 2u);
  EXPECT_TRUE(roots.errors[0].find("/nonexistent-x509") != std::string::npos) << roots.errors[0];
  EXPECT_EQ(roots.errors[1], (dir_ / "dir/broken.pem").string() + ": certificate 1: malformed certificate");
}

TEST_F(TlsRootStore, EmptyStoreMakesEveryValidationUnknownIssuer) {
  RootStore empty;
  ServerCertVerifier verifier(empty);
  for (const char* leaf : {"leaf_valid", "leaf_expired", "root"}) {
    auto result = verifier.verify_server_cert(test_pki()[leaf], std::vector<Bytes>{Bytes(test_pki()["intermediate"])},
                                              "www.example.com", testing::kValidationTime);
    EXPECT_EQ(result.error(), CertError::kUnknownIssuer) << leaf;
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::x509
