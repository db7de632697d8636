// The Kubernetes client over https: lighttpd's GnuTLS front before the API
// server stand-in, trusted through the kubeconfig's certificate authority.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/process/kube_client.hpp"
#include "fakes/kube_apiserver/testing/apiserver_process.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::cri_proxy::process {
namespace {

namespace fs = std::filesystem;
using fakes::kube_apiserver::testing::ApiServerProcess;
using ::testing::HasSubstr;

constexpr std::string_view kNodeToken = "node-token-over-tls";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class KubeTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    io_ = new boost::asio::io_context;
    dir_ = new fs::path(platform::testing::make_temp_dir("kube-tls"));
    auto pki = platform::http::testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki) << pki.error().to_string();
    pki_ = new platform::http::testing::TestPki(*pki);
    apiserver_ = new ApiServerProcess(ApiServerProcess::start(
        *io_, *dir_,
        {{"token", kNodeToken}, {"pods", {{"default/web", {{"spec", {{"runtimeClassName", "kelvo"}}}}}}}}));
    const auto backend = std::stoi(apiserver_->url().substr(apiserver_->url().rfind(':') + 1));
    auto front =
        platform::http::testing::start_lighttpd_tls(pki_->server, pki_->key, static_cast<std::uint16_t>(backend));
    ASSERT_TRUE(front) << front.error().to_string();
    front_ = front->release();
  }

  static void TearDownTestSuite() {
    delete front_;
    delete apiserver_;
    fs::remove_all(*dir_);
    delete pki_;
    delete dir_;
    delete io_;
  }

  // A client from a kubeconfig naming the front, with `authority` as its certificate-authority-data.
  platform::Result<KubeClient> client(std::string_view authority) {
    const std::string kubeconfig = fmt::format(R"(apiVersion: v1
kind: Config
current-context: node
clusters:
- name: main
  cluster:
    server: https://localhost:{}
    certificate-authority-data: {}
contexts:
- name: node
  context:
    cluster: main
    user: kubelet
users:
- name: kubelet
  user:
    token: {}
)",
                                               front_->port(), shared_types::encode_base64(authority), kNodeToken);
    tree_.holds("/var/lib/kubelet/kubeconfig", kubeconfig);
    return build_kube_client(tree_.paths()("/var/lib/kubelet/kubeconfig"),
                             [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  }

  static inline boost::asio::io_context* io_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline platform::http::testing::TestPki* pki_ = nullptr;
  static inline ApiServerProcess* apiserver_ = nullptr;
  static inline platform::http::testing::PeerProcess* front_ = nullptr;
  platform::testing::HostTree tree_;
};

TEST_F(KubeTls, ReadsAPodWithTheBearerTokenFromAServerTheKubeconfigAuthorityTrusts) {
  auto kube = client(read_text(pki_->root));
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto pod = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_TRUE(pod) << pod.error().error.to_string();
  EXPECT_EQ(pod->at("spec").at("runtimeClassName"), "kelvo");
  const auto requests = apiserver_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().at("authorized"), true);
}

TEST_F(KubeTls, TheKubeconfigAuthorityIsTheOnlyTrustAnchor) {
  const auto before = apiserver_->requests().size();
  auto kube = client(read_text(pki_->other_root));
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto refused = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().error.to_string(), HasSubstr("invalid peer certificate: unknown issuer"));
  // The token never reached the server.
  EXPECT_EQ(apiserver_->requests().size(), before);
}

TEST_F(KubeTls, AnAuthorityThatIsNotPemIsRefusedWhenTheClientIsBuilt) {
  for (const std::string authority :
       {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(authority);
    const auto refused = client(authority);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("build kube client: certificate-authority"));
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
