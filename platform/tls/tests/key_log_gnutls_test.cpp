// The client's secrets against gnutls-serv's own (SSLKEYLOGFILE): for each
// TLS 1.3 suite and group both take, and TLS 1.2 suites of each signature,
// AEAD and PRF hash, the client's key-log lines are the server's for the
// same client random.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/key_log.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/testing/pinned_certificate_verifier.hpp"
#include "platform/tls/tests/echo_client.hpp"

namespace kelvo::platform::tls::tests {
namespace {

// The server's lines for `client_random` under the labels the client logs
// (gnutls also logs the exporter secret), in lower case.
std::vector<std::string> server_lines(const std::string& path, const std::string& client_random) {
  static const std::vector<std::string> kLabels = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                                                   "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0",
                                                   "CLIENT_RANDOM"};
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::ranges::transform(line, line.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto label_end = line.find(' ');
    if (label_end == std::string::npos || line.compare(label_end + 1, client_random.size(), client_random) != 0) {
      continue;
    }
    std::string label = line.substr(0, label_end);
    std::ranges::transform(label, label.begin(), [](unsigned char c) { return std::toupper(c); });
    if (std::ranges::find(kLabels, label) != kLabels.end()) lines.push_back(label + line.substr(label_end));
  }
  std::ranges::sort(lines);
  return lines;
}

TEST(TlsKeyLogGnutls, ClientSecretsEqualTheServers) {
  testing::PeerServers peers;
  const std::map<std::string, testing::PeerBytes> certificates = {
      {"rsa2048", peers.make_certificate("rsa2048", {"--key-type=rsa", "--bits=2048"})},
      {"p256", peers.make_certificate("p256", {"--key-type=ecdsa", "--curve=secp256r1"})}};
  const std::string key_log_file = peers.path("server.keylog");
  const auto port =
      peers.start_echo_server({"--x509certfile", peers.path("rsa2048.pem"), "--x509keyfile", peers.path("rsa2048.key"),
                               "--x509certfile", peers.path("p256.pem"), "--x509keyfile", peers.path("p256.key"),
                               "--disable-client-cert", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"},
                              {{"SSLKEYLOGFILE", key_log_file}});
  ASSERT_NE(0, port) << "gnutls-serv did not start";

  struct Row {
    std::string suite;
    std::string group;
    std::string certificate;
    std::vector<std::string> schemes;  // what picks the certificate in TLS 1.3; TLS 1.2's suite does
    std::size_t lines;                 // four traffic secrets in TLS 1.3, the master secret in TLS 1.2
  };
  std::vector<Row> rows;
  for (const char* suite : {"TLS13_AES_128_GCM_SHA256", "TLS13_AES_256_GCM_SHA384", "TLS13_CHACHA20_POLY1305_SHA256"}) {
    for (const char* group : {"X25519", "secp256r1", "secp384r1"})
      rows.push_back({suite, group, "p256", {"ecdsa_secp256r1_sha256"}, 4});
  }
  rows.push_back({"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "X25519", "p256", {}, 1});
  rows.push_back({"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "secp256r1", "rsa2048", {}, 1});
  rows.push_back({"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "secp384r1", "p256", {}, 1});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.suite + " " + row.group);
    auto key_log = std::make_shared<testing::KeyLog>();
    ClientConfig config{default_provider(),
                        std::make_shared<testing::PinnedCertificateVerifier>(certificates.at(row.certificate)),
                        {{row.suite}, {row.group}, row.schemes},
                        {},
                        "localhost"};
    config.key_log = key_log;
    const auto session = echo_exchange(port, std::move(config), 1);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    std::vector<std::string> ours = key_log->lines();
    ASSERT_EQ(ours.size(), row.lines);
    std::ranges::sort(ours);
    const std::string client_random = ours.front().substr(ours.front().find(' ') + 1, 64);
    EXPECT_EQ(ours, server_lines(key_log_file, client_random));
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
