// The client against GnuTLS's gnutls-serv: every suite, group and server key
// type, with certificates made by certtool. One server per group for the
// whole program, each holding all four certificates; the client's offered
// signature schemes pick the one it gets.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/http/connector.hpp"
#include "platform/http/tls.hpp"
#include "platform/testing/run.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/testing/pinned_certificate_verifier.hpp"
#include "platform/tls/tests/echo_client.hpp"
#include "platform/tls/tls_stream.hpp"

namespace kelvo::platform::tls {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Tcp = asio::ip::tcp;

struct ServerKey {
  std::string name;
  std::vector<std::string> key_type;  // certtool's
  std::string scheme;                 // the one signature scheme the client offers, which picks this key's certificate
};

const std::vector<ServerKey> kServerKeys = {
    {"rsa2048", {"--key-type=rsa", "--bits=2048"}, "rsa_pss_rsae_sha256"},
    {"p256", {"--key-type=ecdsa", "--curve=secp256r1"}, "ecdsa_secp256r1_sha256"},
    {"p384", {"--key-type=ecdsa", "--curve=secp384r1"}, "ecdsa_secp384r1_sha384"},
    {"ed25519", {"--key-type=ed25519"}, "ed25519"},
};

struct ServerGroup {
  std::string name;      // as the provider names it
  std::string priority;  // gnutls-serv's group
};

const std::vector<ServerGroup> kGroups = {
    {"X25519", "GROUP-X25519"}, {"secp256r1", "GROUP-SECP256R1"}, {"secp384r1", "GROUP-SECP384R1"}};

class Tls13Gnutls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new testing::PeerServers;
    std::vector<std::string> server_args;
    for (const auto& key : kServerKeys) {
      certificates_[key.name] = peers_->make_certificate(key.name, key.key_type);
      server_args.insert(server_args.end(), {"--x509certfile", peers_->path(key.name + ".pem"), "--x509keyfile",
                                             peers_->path(key.name + ".key")});
    }
    for (const auto& group : kGroups) {
      std::vector<std::string> arguments = {"--disable-client-cert", "--priority",
                                            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+" + group.priority};
      arguments.insert(arguments.end(), server_args.begin(), server_args.end());
      if (group.name == "X25519")
        arguments.insert(arguments.end(), {"--alpn", "h2", "--sni-hostname", "localhost", "--sni-hostname-fatal"});
      const auto port = peers_->start_echo_server(arguments);
      ASSERT_NE(0, port) << "gnutls-serv for " << group.name << " did not start";
      ports_.push_back(port);
    }
  }

  static void TearDownTestSuite() {
    delete peers_;
    ports_.clear();
  }

  static unsigned short port_of(const std::string& group) {
    for (std::size_t i = 0; i < kGroups.size(); ++i) {
      if (kGroups[i].name == group) return ports_[i];
    }
    return 0;
  }

  // Connects, sends `payload`, reads the echo back and closes.
  static Result<tests::EchoSession> exchange(const std::string& group, const ServerKey& key, const std::string& suite,
                                             std::size_t payload_len, std::vector<std::string> alpn = {},
                                             std::string server_name = "localhost") {
    return tests::echo_exchange(port_of(group),
                                {default_provider(),
                                 std::make_shared<testing::PinnedCertificateVerifier>(certificates_.at(key.name)),
                                 {{suite}, {}, {key.scheme}},
                                 std::move(alpn),
                                 server_name},
                                payload_len);
  }

  static inline testing::PeerServers* peers_ = nullptr;
  static inline std::map<std::string, Bytes> certificates_;
  static inline std::vector<unsigned short> ports_;
};

const std::vector<std::string> kSuites = {"TLS13_AES_128_GCM_SHA256", "TLS13_AES_256_GCM_SHA384",
                                          "TLS13_CHACHA20_POLY1305_SHA256"};

TEST_F(Tls13Gnutls, HandshakesWithEverySuiteGroupAndServerKey) {
  for (const auto& group : kGroups) {
    for (const auto& suite : kSuites) {
      for (const auto& key : kServerKeys) {
        SCOPED_TRACE(group.name + " " + suite + " " + key.name);
        const auto session = exchange(group.name, key, suite, 1);
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        EXPECT_EQ(suite, session->suite);
      }
    }
  }
}

TEST_F(Tls13Gnutls, EchoesLargeRecordsWithEverySuite) {
  for (const auto& suite : kSuites) {
    for (const std::size_t length : {std::size_t{16 * 1024}, std::size_t{1024 * 1024}}) {
      SCOPED_TRACE(suite + " " + std::to_string(length));
      const auto session = exchange("X25519", kServerKeys[1], suite, length);
      ASSERT_TRUE(session.has_value()) << session.error().to_string();
    }
  }
}

TEST_F(Tls13Gnutls, NegotiatesAlpnAndSendsTheServerName) {
  const auto with_alpn = exchange("X25519", kServerKeys[3], kSuites[0], 1, {"h2", "http/1.1"});
  ASSERT_TRUE(with_alpn.has_value()) << with_alpn.error().to_string();
  EXPECT_EQ("h2", with_alpn->alpn);
  const auto without = exchange("X25519", kServerKeys[3], kSuites[0], 1);
  ASSERT_TRUE(without.has_value()) << without.error().to_string();
  EXPECT_EQ(std::nullopt, without->alpn);
  // The server insists on its name: a wrong one is refused, an address is not sent at all.
  const auto wrong_name = exchange("X25519", kServerKeys[3], kSuites[0], 1, {}, "other.example");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ("peer sent alert unrecognized_name", wrong_name.error().to_string());
  const auto by_address = exchange("X25519", kServerKeys[3], kSuites[0], 1, {}, "127.0.0.1");
  EXPECT_TRUE(by_address.has_value()) << by_address.error().to_string();
}

TEST_F(Tls13Gnutls, RefusesACertificateItDoesNotTrust) {
  asio::io_context io;
  const auto refused = platform::testing::run(io, [&]() -> Awaitable<Result<void>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port_of("X25519")),
                                  asio::use_awaitable);
    ClientConfig config{default_provider(),
                        std::make_shared<testing::PinnedCertificateVerifier>(certificates_.at("p256")),
                        {{}, {}, {"ed25519"}},
                        {},
                        "localhost"};
    auto stream =
        co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)), std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    co_return Result<void>{};
  }());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("server certificate is not the pinned one (sent alert bad_certificate)", refused.error().to_string());
}

TEST_F(Tls13Gnutls, CarriesTheHttpsConnector) {
  const auto https = http::https_connector(
      http::tcp_connector(),
      http::tls_client(default_provider(),
                       std::make_shared<testing::PinnedCertificateVerifier>(certificates_.at("p256"))),
      {{{}, {}, {"ecdsa_secp256r1_sha256"}}, {http::TlsVersion::Tls12, http::TlsVersion::Tls13}, {"h2", "http/1.1"}});
  asio::io_context io;
  const auto echoed = platform::testing::run(io, [&]() -> Awaitable<Result<std::string>> {
    const http::Origin origin{"https", "127.0.0.1", port_of("X25519")};
    auto stream = co_await https->connect(origin);
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ("h2", (*stream)->info().alpn);
    if (auto written = co_await (*stream)->write_all("hello\n"); !written) co_return std::unexpected(written.error());
    std::string got(6, '\0');
    std::size_t filled = 0;
    while (filled < got.size()) {
      auto read = co_await (*stream)->read_some(std::span(got).subspan(filled));
      if (!read) co_return std::unexpected(read.error());
      if (*read == 0) break;
      filled += *read;
    }
    co_return got.substr(0, filled);
  }());
  ASSERT_TRUE(echoed.has_value()) << echoed.error().to_string();
  EXPECT_EQ("hello\n", *echoed);
}

}  // namespace
}  // namespace kelvo::platform::tls
