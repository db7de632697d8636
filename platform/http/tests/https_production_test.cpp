// The production client's https: the program's TLS client against
// gnutls-serv, trusting the test's root through SSL_CERT_FILE.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The tests share one directory, one set of certificates and two servers, set up once. The order
// of servers_ matters: index 0 presents the chain of the trusted root, index 1 the chain of
// another root.
class HttpsProduction : public ::testing::Test {
 protected:
  // The certificates come first because SSL_CERT_FILE needs the root's path. A failed assertion
  // leaves this function early, so servers_ may then hold fewer than two entries.
  static void SetUpTestSuite() {
    dir_ = new fs::path(platform::testing::make_temp_dir("https-production"));
    auto pki = testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki.has_value()) << pki.error().to_string();
    pki_ = new testing::TestPki(*pki);
    // Before the first handshake, which reads the host's roots once.
    ::setenv("SSL_CERT_FILE", pki_->root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // Without --echo gnutls-serv answers every GET with a page about the session.
    for (const auto* chain : {&pki_->server, &pki_->untrusted}) {
      // Both servers use the same key, so the chain is what sets them apart.
      auto server = testing::start_gnutls_serv(*chain, pki_->key, false);
      ASSERT_TRUE(server.has_value()) << server.error().to_string();
      servers_.push_back(std::move(*server));
    }
  }

  // The server handles are released before the directory the certificates were made in is removed.
  // If making them failed, pki_ is still null and deleting it does nothing.
  static void TearDownTestSuite() {
    servers_.clear();
    fs::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  struct Answer {
    unsigned status = 0;
    std::string body;
  };

  // Builds a new io_context and client per call, so a connection pooled by an earlier call cannot
  // be reused and hide the effect of a different configuration.
  static Result<Answer> get(std::string url, TlsClientConfig config = http1_tls_config()) {
    boost::asio::io_context io;
    Client client(async::real_clock(), ClientSettings(),
                  Connectors(tcp_connector(), https_connector(tcp_connector(), default_tls_client(), std::move(config))));
    // The coroutine reaches url and client through the lambda's reference captures. The lambda is
    // a temporary that lives until run() returns, so the awaitable has to be run within this same
    // expression.
    return platform::testing::run(io, [&]() -> Awaitable<Result<Answer>> {
      auto response = co_await client.send(Request("GET", std::move(url)));
      if (!response) co_return std::unexpected(std::move(response.error()));
      Answer answer{response->status(), {}};
      for (;;) {
        auto frame = co_await response->next_frame();
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        // A frame that arrived without an error but holds nothing marks the end of the body.
        if (!*frame) co_return answer;
        answer.body += **frame;
      }
    }());
  }

  static inline fs::path* dir_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  static inline std::vector<std::unique_ptr<testing::PeerProcess>> servers_;
};

TEST_F(HttpsProduction, GetsAPageOverTlsFromAServerTheHostRootsTrust) {
  const auto answer = get(fmt::format("https://localhost:{}/", servers_[0]->port()));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(200u, answer->status);
  // gnutls-serv describes the session it served.
  EXPECT_THAT(answer->body, HasSubstr("TLS1.3"));
}

TEST_F(HttpsProduction, OffersOnlyTheConfiguredVersions) {
  // Each entry pairs the versions offered with the text the served page must contain.
  const std::vector<std::pair<std::vector<TlsVersion>, std::string>> cases = {
      {{TlsVersion::Tls12}, "TLS1.2"},
      {{TlsVersion::Tls13}, "TLS1.3"},
  };
  for (const auto& [versions, served] : cases) {
    SCOPED_TRACE(served);
    TlsClientConfig config = http1_tls_config();
    config.versions = versions;
    // The server speaks both versions, so a page naming TLS1.2 shows that the client's list made
    // the choice.
    const auto answer = get(fmt::format("https://localhost:{}/", servers_[0]->port()), config);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_THAT(answer->body, HasSubstr(served));
  }
  // With no version left, the configured cipher suites have nothing to belong to. The request must
  // fail with that reason and not fall back to some default version.
  TlsClientConfig none = http1_tls_config();
  none.versions.clear();
  const auto refused = get(fmt::format("https://localhost:{}/", servers_[0]->port()), none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("leaves no cipher suite of its versions"));
}

TEST_F(HttpsProduction, RefusesAServerOfAnotherRoot) {
  const auto refused = get(fmt::format("https://localhost:{}/", servers_[1]->port()));
  ASSERT_FALSE(refused.has_value());
  // The text pins the reason: a refused connection or a wrong host name would fail the request
  // too, but not with this message.
  EXPECT_THAT(refused.error().to_string(), HasSubstr("invalid peer certificate: unknown issuer"));
}

}  // namespace
}  // namespace kelvo::platform::http
