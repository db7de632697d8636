// The client against gnutls-serv speaking TLS 1.2 only: every TLS 1.2 suite
// with each group, against a server with the extended master secret and one
// without. The client offers TLS 1.3 too, as it does by default.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/testing/pinned_certificate_verifier.hpp"
#include "platform/tls/tests/echo_client.hpp"

namespace kelvo::platform::tls::tests {
namespace {

// `certificate` is an index into certificates_, so it has to be one of the names created in
// SetUpTestSuite.
struct Tls12Suite {
  std::string name;
  std::string certificate;  // the server key it needs
};

const std::vector<Tls12Suite> kTls12Suites = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "p256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "p256"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "p256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "rsa2048"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "rsa2048"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "rsa2048"},
};

const std::vector<std::string> kTls12Groups = {"X25519", "secp256r1", "secp384r1"};

class Tls12Gnutls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new testing::PeerServers;
    certificates_ = new std::map<std::string, testing::PeerBytes>{
        {"rsa2048", peers_->make_certificate("rsa2048", {"--key-type=rsa", "--bits=2048"})},
        {"p256", peers_->make_certificate("p256", {"--key-type=ecdsa", "--curve=secp256r1"})}};
    // Both servers hold both certificates and choose by the suite's key type, so one process
    // serves the ECDSA and the RSA suites.
    const std::vector<std::string> keys = {
        "--x509certfile",       peers_->path("rsa2048.pem"), "--x509keyfile", peers_->path("rsa2048.key"),
        "--x509certfile",       peers_->path("p256.pem"),    "--x509keyfile", peers_->path("p256.key"),
        "--disable-client-cert"};
    for (const bool extended : {true, false}) {
      auto arguments = keys;
      // Takes all versions out and puts TLS 1.2 back, so the server cannot pick the TLS 1.3 the
      // client also offers. %NO_SESSION_HASH switches off the extended master secret.
      arguments.insert(arguments.end(), {"--priority", std::string("NORMAL:-VERS-ALL:+VERS-TLS1.2") +
                                                           (extended ? "" : ":%NO_SESSION_HASH")});
      // Index 0 is the server with the extended master secret and index 1 the one without; the
      // tests rely on this order for their labels and for choosing a server.
      ports_[extended ? 0 : 1] = peers_->start_echo_server(arguments);
      ASSERT_NE(0, ports_[extended ? 0 : 1]) << "gnutls-serv did not start";
    }
  }

  static void TearDownTestSuite() {
    delete peers_;
    delete certificates_;
  }

  // The TLS 1.3 suite makes the client offer both versions. With a single TLS 1.2 suite and a
  // single group, the server has no other choice, so success proves this very combination. The
  // pinned certificate is the one of the suite's key type.
  static ClientConfig config(const Tls12Suite& suite, const std::string& group) {
    return {default_provider(),
            std::make_shared<testing::PinnedCertificateVerifier>(certificates_->at(suite.certificate)),
            {{suite.name, "TLS13_AES_128_GCM_SHA256"}, {group}, {}},
            {},
            "localhost"};
  }

  static inline testing::PeerServers* peers_ = nullptr;
  static inline std::map<std::string, testing::PeerBytes>* certificates_ = nullptr;
  // Stays 0 until a server is up, the same value start_echo_server returns on failure.
  static inline unsigned short ports_[2] = {};
};

// Two servers, six suites and three groups make 36 handshakes, each on a connection of its own.
// The 16 KiB payload is the content limit of a single record.
TEST_F(Tls12Gnutls, HandshakesEchoesAndClosesWithEverySuiteGroupAndMasterSecret) {
  for (const auto port : ports_) {
    for (const auto& suite : kTls12Suites) {
      for (const auto& group : kTls12Groups) {
        // The trace names the server by comparing ports, as the loop variable holds no other sign
        // of which one it is.
        SCOPED_TRACE(suite.name + " " + group + (port == ports_[0] ? " extended" : " plain"));
        const auto session = echo_exchange(port, config(suite, group), 16 * 1024);
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        EXPECT_EQ(suite.name, session->suite);
      }
    }
  }
}

// At 16 KiB of content per record, a mebibyte takes at least 64 records each way, so the nonces
// run much further than in the handshake test. The group plays no part once keys exist, so X25519
// and the first server stand for the rest.
TEST_F(Tls12Gnutls, EchoesAMebibyteWithEverySuite) {
  for (const auto& suite : kTls12Suites) {
    SCOPED_TRACE(suite.name);
    const auto session = echo_exchange(ports_[0], config(suite, "X25519"), 1024 * 1024);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
