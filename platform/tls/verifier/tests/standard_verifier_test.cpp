// The standard verifier in real handshakes with gnutls-serv: the test's own
// root is trusted through SSL_CERT_FILE, as the host's roots would be.
#include "platform/tls/verifier/standard_verifier.hpp"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/tls_stream.hpp"
#include "platform/tls/verifier/host_roots.hpp"

namespace kelvo::platform::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::PeerProcess;
using Tcp = asio::ip::tcp;

// Starts one gnutls-serv per test chain for the whole suite, and each test picks a server by its
// chain's file name. The suite must be the first user of host_roots in its process: the roots are
// cached at the first verification, so a later change to SSL_CERT_FILE has no effect.
class TlsVerifierGnutls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(platform::testing::make_temp_dir("tls-verifier"));
    auto pki = http::testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki.has_value()) << pki.error().to_string();
    pki_ = new http::testing::TestPki(*pki);
    // Before the first verification, which reads the host's roots once.
    ::setenv("SSL_CERT_FILE", pki_->root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // Every server uses the same private key; only the chain it presents differs.
    for (const auto* chain : {&pki_->server, &pki_->leaf_only, &pki_->expired, &pki_->untrusted}) {
      auto server = http::testing::start_gnutls_serv(*chain, pki_->key, true);
      ASSERT_TRUE(server.has_value()) << server.error().to_string();
      // The file name is the key that port_of looks up, so the chains need distinct file names.
      servers_.emplace_back(chain->filename().string(), std::move(*server));
    }
  }

  static void TearDownTestSuite() {
    // The server handles are released before the directory the test certificates were made in is
    // removed.
    servers_.clear();
    fs::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  static std::uint16_t port_of(const fs::path& chain) {
    for (const auto& [name, server] : servers_) {
      if (name == chain.filename().string()) return server->port();
    }
    // No server was started for this chain. Port 0 is no usable destination, so the handshake then
    // fails at the connect.
    return 0;
  }

  // A handshake with the server of `chain` as `server_name`, then one echoed line.
  static Result<void> handshake(const fs::path& chain, const std::string& server_name,
                                std::shared_ptr<const CertificateVerifier> verifier = host_verifier()) {
    // A context of its own for each handshake, so no stopped state or pending work carries over to
    // the next.
    asio::io_context io;
    return platform::testing::run(io, [&]() -> Awaitable<Result<void>> {
      Tcp::socket socket(io);
      // The connection always goes to the loopback address, whatever `server_name` says; the name
      // only matters to TLS, which lets a test ask for a name the server does not have.
      co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port_of(chain)),
                                    asio::use_awaitable);
      // The two empty lists leave those settings unset, and `verifier` can be moved because this
      // coroutine runs once per call.
      ClientConfig config{default_provider(), std::move(verifier), {}, {}, server_name};
      auto stream = co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)),
                                                std::move(config));
      if (!stream) co_return std::unexpected(stream.error());
      // Sending data proves more than a completed connect: in TLS 1.3 the client finishes its side
      // of the handshake before the server has confirmed anything.
      const std::vector<std::uint8_t> line = {'o', 'k', '\n'};
      if (auto written = co_await stream->write_all(line); !written) co_return std::unexpected(written.error());
      std::array<std::uint8_t, 3> echoed{};
      std::size_t filled = 0;
      // read_some may return fewer bytes than asked for, so each read continues where the last one
      // stopped: after 1 byte, the next gets the remaining 2.
      while (filled < echoed.size()) {
        auto read = co_await stream->read_some(std::span(echoed).subspan(filled));
        if (!read) co_return std::unexpected(read.error());
        // Without this check a close before the full echo would loop forever, as each further read
        // returns 0.
        if (*read == 0) co_return std::unexpected(Error("end of stream before the echo"));
        filled += *read;
      }
      co_return co_await stream->close();
    }());
  }

  // Static because the suite's setup and teardown are static; raw pointers let the paths be
  // created in the setup instead of at program start.
  static inline fs::path* dir_ = nullptr;
  static inline http::testing::TestPki* pki_ = nullptr;
  static inline std::vector<std::pair<std::string, std::unique_ptr<PeerProcess>>> servers_;
};

// One server is asked for under three names: the upper-case form checks that DNS names match
// regardless of case, and the last one that an IP address is accepted as a name.
TEST_F(TlsVerifierGnutls, AcceptsAChainToTheTrustedRootByNameAndAddress) {
  for (const std::string name : {"localhost", "LOCALHOST", "127.0.0.1"}) {
    const auto done = handshake(pki_->server, name);
    EXPECT_TRUE(done.has_value()) << name << ": " << done.error().to_string();
  }
}

// Each case pairs a chain with a requested name and compares the complete error text, which covers
// the reason and the alert together. The last two use the chain accepted above, so only the name
// can be at fault.
TEST_F(TlsVerifierGnutls, RefusesEachBadChainWithItsAlert) {
  struct Case {
    // A pointer to member selects the chain, and the loop applies it to `pki_`.
    fs::path http::testing::TestPki::*chain;
    std::string server_name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&http::testing::TestPki::untrusted, "localhost",
       "invalid peer certificate: unknown issuer (sent alert unknown_ca)"},
      {&http::testing::TestPki::leaf_only, "localhost",
       "invalid peer certificate: unknown issuer (sent alert unknown_ca)"},
      {&http::testing::TestPki::expired, "localhost",
       "invalid peer certificate: expired (sent alert certificate_expired)"},
      {&http::testing::TestPki::server, "other.test",
       "invalid peer certificate: not valid for name other.test (sent alert bad_certificate)"},
      {&http::testing::TestPki::server, "127.0.0.2",
       "invalid peer certificate: not valid for name 127.0.0.2 (sent alert bad_certificate)"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, for example with "as other.test" at its end.
    SCOPED_TRACE((pki_->*c.chain).filename().string() + " as " + c.server_name);
    const auto refused = handshake(pki_->*c.chain, c.server_name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(c.error, refused.error().to_string());
  }
}

// Swaps the trust around: with only the other root in the store, the chain refused above is
// accepted and the usual one is refused. This shows that the verdict comes from the given store
// and not from the host's roots, which SSL_CERT_FILE still points to the first root.
TEST_F(TlsVerifierGnutls, TrustsOnlyTheRootsItIsGiven) {
  auto other = std::make_shared<x509::RootStore>();
  auto ders = http::testing::pem_file_certificates(pki_->other_root);
  ASSERT_TRUE(ders.has_value()) << ders.error().to_string();
  ASSERT_TRUE(other->add_der(ders->front()).has_value());
  // Passed explicitly, this takes the place of the default host_verifier() in handshake.
  const auto verifier = std::make_shared<StandardVerifier>(other);
  const auto accepted = handshake(pki_->untrusted, "localhost", verifier);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().to_string();
  const auto refused = handshake(pki_->server, "localhost", verifier);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ("invalid peer certificate: unknown issuer (sent alert unknown_ca)", refused.error().to_string());
}

}  // namespace
}  // namespace kelvo::platform::tls
