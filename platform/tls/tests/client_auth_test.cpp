// Our certificate, asked for by the server, in both versions: against
// gnutls-serv that requires and verifies it, and against the scripted
// server where a request's schemes leave our key out.
#include "platform/tls/client_auth.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/testing/pinned_certificate_verifier.hpp"
#include "platform/tls/testing/scripted_server.hpp"
#include "platform/tls/tests/echo_client.hpp"

namespace kelvo::platform::tls::tests {
namespace {

namespace bindings = crypto::bindings;

// One client key the suite generates. The name is the stem of its files and also its key in
// identities_.
struct IdentityKey {
  std::string name;
  std::vector<std::string> key_type;  // certtool's
  bindings::PrivateKeyFormat format;  // as certtool writes it
};

// Together the three keys also cover the three private key formats the loader is asked to read.
const std::vector<IdentityKey> kIdentityKeys = {
    {"rsa2048", {"--key-type=rsa", "--bits=2048"}, bindings::PrivateKeyFormat::kPkcs1},
    {"p256", {"--key-type=ecdsa", "--curve=secp256r1"}, bindings::PrivateKeyFormat::kSec1},
    {"ed25519", {"--key-type=ed25519"}, bindings::PrivateKeyFormat::kPkcs8},
};

// The values index both ports_ and the priorities list in SetUpTestSuite, so the orders must agree
// and kServerCount must stay last.
enum Server { kTls13, kTls12, kTls13RsaPssSha256Only, kServerCount };

// The certificates, keys and running servers are made once and shared by the tests, which only
// read them.
class TlsClientAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new testing::PeerServers;
    identities_ = new std::map<std::string, ClientIdentity>;
    server_certificate_ = new testing::PeerBytes(peers_->make_certificate("server", {"--key-type=rsa", "--bits=2048"}));
    {
      // The inner block closes this file before the servers start. Without that, gnutls-serv could
      // read a list of authorities that is still partly in the stream's buffer.
      std::ofstream authorities(peers_->path("clients.pem"));
      for (const auto& key : kIdentityKeys) {
        // Comes first because the key and the .pem file read below are looked up under the same
        // name.
        const auto certificate = peers_->make_certificate(key.name, key.key_type);
        auto loaded = bindings::sign::load_private_key(key.format, peers_->key_der(key.name));
        ASSERT_TRUE(loaded.has_value()) << key.name << ": " << loaded.error();
        (*identities_)[key.name] = ClientIdentity{{certificate}, *loaded};
        // Each client certificate is itself listed as an authority, so --verify-client-cert
        // accepts it without a separate issuer.
        authorities << std::ifstream(peers_->path(key.name + ".pem")).rdbuf();
      }
    }
    // One entry per Server value, in that order. Each string removes all versions and adds one
    // back, and the third does the same with signature algorithms, leaving RSA-PSS with SHA-256.
    const std::vector<std::string> priorities = {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2",
                                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA256"};
    for (int server = 0; server < kServerCount; ++server) {
      ports_[server] = peers_->start_echo_server({"--x509certfile", peers_->path("server.pem"), "--x509keyfile",
                                                  peers_->path("server.key"), "--require-client-cert",
                                                  "--verify-client-cert", "--x509cafile", peers_->path("clients.pem"),
                                                  "--priority", priorities[static_cast<std::size_t>(server)]});
      ASSERT_NE(0, ports_[server]) << "gnutls-serv did not start";
    }
  }

  static void TearDownTestSuite() {
    // If set-up stopped early some of these are still null, which delete accepts.
    delete peers_;
    delete identities_;
    delete server_certificate_;
  }

  // Pins the server's certificate, so that what varies between tests is the client's identity.
  // With nullopt the client has no certificate to present.
  static ClientConfig config(std::optional<ClientIdentity> identity) {
    return {default_provider(),
            std::make_shared<testing::PinnedCertificateVerifier>(*server_certificate_),
            {},
            {},
            "localhost",
            std::move(identity)};
  }

  static inline testing::PeerServers* peers_ = nullptr;
  static inline std::map<std::string, ClientIdentity>* identities_ = nullptr;
  static inline testing::PeerBytes* server_certificate_ = nullptr;
  static inline unsigned short ports_[kServerCount] = {};
};

TEST_F(TlsClientAuth, EachKeyTypeIsAcceptedInBothVersions) {
  for (const auto server : {kTls13, kTls12}) {
    for (const auto& key : kIdentityKeys) {
      SCOPED_TRACE(key.name + (server == kTls13 ? " TLS 1.3" : " TLS 1.2"));
      const auto session = echo_exchange(ports_[server], config(identities_->at(key.name)), 1);
      ASSERT_TRUE(session.has_value()) << session.error().to_string();
      // Checks both directions at once: the suite name must start with "TLS13_" on the TLS 1.3
      // server and must not on the TLS 1.2 one.
      EXPECT_EQ(server == kTls13, session->suite.starts_with("TLS13_")) << session->suite;
    }
  }
}

TEST_F(TlsClientAuth, WithoutAFittingIdentityTheServersRefusalIsReported) {
  // The test reads after connecting because a TLS 1.3 client finishes its handshake before the
  // server has judged its certificate. The refusal therefore arrives as an alert on a later read.
  const auto tls13 = connect_and_read(ports_[kTls13], config(std::nullopt));
  ASSERT_FALSE(tls13.has_value());
  EXPECT_EQ("peer sent alert certificate_required", tls13.error().to_string());
  // gnutls-serv refuses an empty TLS 1.2 Certificate with decode_error.
  const auto tls12 = connect_and_read(ports_[kTls12], config(std::nullopt));
  ASSERT_FALSE(tls12.has_value());
  EXPECT_EQ("peer sent alert decode_error", tls12.error().to_string());
  // The server takes RSA-PSS with SHA-256 only: an ECDSA key answers with
  // no certificate.
  const auto unfit = connect_and_read(ports_[kTls13RsaPssSha256Only], config(identities_->at("p256")));
  ASSERT_FALSE(unfit.has_value());
  EXPECT_EQ("peer sent alert certificate_required", unfit.error().to_string());
}

TEST_F(TlsClientAuth, AServerTakingOnlyRsaPssSha256GetsThatScheme) {
  // Success is proof enough: the server accepts a single signature scheme, so a CertificateVerify
  // made with another one would have ended the handshake.
  const auto session = echo_exchange(ports_[kTls13RsaPssSha256Only], config(identities_->at("rsa2048")), 1);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
}

// One call of choose_client_scheme with its expected result, where nullopt means that no offered
// scheme fits the key.
struct SchemeChoice {
  std::string key;
  std::vector<std::uint16_t> offered;
  bool tls13;
  std::optional<std::uint16_t> chosen;
};

TEST_F(TlsClientAuth, ChoosesTheSchemeByKeyAndPreference) {
  // The client's preference decides, not the order of the offer: the first case lists 0x0804
  // before 0x0805 and still yields 0x0805. In the TLS 1.2 case 0x0601 wins over 0x0401 and 0x0501.
  // The P-256 key declines 0x0503, the P-384 scheme, in both versions, although TLS 1.2 itself
  // does not tie the curve to the hash.
  const std::vector<SchemeChoice> cases = {
      {"rsa2048", {0x0401, 0x0804, 0x0805, 0x0403}, true, 0x0805},
      {"rsa2048", {0x0601, 0x0806}, true, 0x0806},
      {"rsa2048", {0x0401, 0x0601}, true, std::nullopt},  // PKCS#1 never signs a TLS 1.3 handshake
      {"rsa2048", {0x0401, 0x0601, 0x0501}, false, 0x0601},
      {"rsa2048", {0x0403, 0x0807}, false, std::nullopt},
      {"p256", {0x0503, 0x0807, 0x0403}, true, 0x0403},
      {"p256", {0x0503, 0x0804}, false, std::nullopt},
      {"ed25519", {0x0403, 0x0807}, true, 0x0807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + ::testing::PrintToString(c.offered));
    EXPECT_EQ(c.chosen, choose_client_scheme(*identities_->at(c.key).key, c.offered, c.tls13));
  }
}

// The scripted server asks with PKCS#1 schemes only: TLS 1.3 gets no
// certificate and the handshake ends cleanly; TLS 1.2 a PKCS#1 signature.
TEST_F(TlsClientAuth, APkcs1OnlyRequestGetsNoCertificateInTls13AndOneInTls12) {
  const auto& identity = identities_->at("rsa2048");
  // The suite picks the version the scripted server speaks: 0x1301 belongs to TLS 1.3 and 0xc02b
  // to TLS 1.2.
  for (const std::uint16_t suite : {std::uint16_t{0x1301}, std::uint16_t{0xc02b}}) {
    SCOPED_TRACE(suite);
    testing::ScriptedServer server(
        {.suite = suite, .request_certificate = true, .requested_schemes = {0x0401, 0x0501}});
    auto client = ClientConnection::start({std::make_shared<testing::FakeProvider>(),
                                           std::make_shared<testing::PinnedVerifier>(testing::kServerCertificate),
                                           {},
                                           {},
                                           "server.example",
                                           identity});
    ASSERT_TRUE(client.has_value());
    // The first call delivers the ClientHello. After that the client must take in each answer
    // before its next output is fetched, and the loop ends once the server has nothing more to
    // say.
    for (auto answer = server.receive(client->take_output()); !answer.empty();
         answer = server.receive(client->take_output())) {
      ASSERT_TRUE(client->receive(answer).has_value());
    }
    ASSERT_TRUE(client->handshake_complete());
    EXPECT_TRUE(server.client_finished_verified());
    if (suite == 0x1301) {
      // An empty chain means the client declined, and without a certificate there is no
      // CertificateVerify, hence no scheme.
      EXPECT_TRUE(server.client_chain().empty());
      EXPECT_EQ(std::nullopt, server.client_verify_scheme());
    } else {
      EXPECT_EQ(identity.chain, server.client_chain());
      // Of the two offered, 0x0401 and 0x0501, the client takes the one with the longer hash,
      // though it stands second.
      EXPECT_EQ(0x0501, server.client_verify_scheme());
    }
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
