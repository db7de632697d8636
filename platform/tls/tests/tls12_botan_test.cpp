// The client against Botan's TLS 1.2 server, a second implementation beside
// GnuTLS: one ECDSA and one RSA suite.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/certtool.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/testing/pinned_certificate_verifier.hpp"
#include "platform/tls/tests/echo_client.hpp"

namespace kelvo::platform::tls::tests {
namespace {

// `key` does triple duty: the base name of the files, the index into the two maps, and the link
// between a server's port and its pinned certificate.
struct BotanServer {
  std::string key;  // and certificate
  std::vector<std::string> key_type;
  std::string suite;
};

const std::vector<BotanServer> kBotanServers = {
    {"p256", {"--key-type=ecdsa", "--curve=secp256r1"}, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {"rsa2048", {"--key-type=rsa", "--bits=2048"}, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
};

class Tls12Botan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new testing::PeerServers;
    for (const auto& server : kBotanServers) {
      // Writes the .key and .pem files that the conversion and the server's command line below
      // refer to, so it has to run first.
      certificates_[server.key] = peers_->make_certificate(server.key, server.key_type);
      const auto pkcs8 = peers_->path(server.key + ".p8");
      // The Botan server is handed its key as PKCS#8, so certtool converts the .key file into a
      // .p8 file beside it.
      testing::run_certtool(
          {"--to-p8", "--password=", "--load-privkey", peers_->path(server.key + ".key"), "--outfile", pkcs8});
      ports_[server.key] = peers_->start_server([&](const std::string& port) {
        return std::vector<std::string>{build_paths::kBotanTls12Server, port, peers_->path(server.key + ".pem"), pkcs8};
      });
      // A port of 0 means the server never accepted a connection. The set-up stops there, leaving
      // later servers without a port.
      ASSERT_NE(0, ports_[server.key]) << "the Botan server did not start";
    }
  }

  static void TearDownTestSuite() { delete peers_; }

  static inline testing::PeerServers* peers_ = nullptr;
  static inline std::map<std::string, testing::PeerBytes> certificates_;
  static inline std::map<std::string, unsigned short> ports_;
};

TEST_F(Tls12Botan, HandshakesEchoesAndClosesWithAnEcdsaAndAnRsaSuite) {
  for (const auto& server : kBotanServers) {
    SCOPED_TRACE(server.suite);
    // The client offers one suite and one group, so the handshake can succeed only with the suite
    // under test. The 64 KiB payload is more than a record can hold (16 KiB), so the echo takes at
    // least four records each way.
    const auto session =
        echo_exchange(ports_.at(server.key),
                      {default_provider(),
                       std::make_shared<testing::PinnedCertificateVerifier>(certificates_.at(server.key)),
                       {{server.suite}, {"X25519"}, {}},
                       {},
                       "localhost"},
                      64 * 1024);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ(server.suite, session->suite);
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
