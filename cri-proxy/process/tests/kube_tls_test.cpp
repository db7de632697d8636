// The Kubernetes client over https: lighttpd's GnuTLS fronts before the API
// server stand-in, trusted through the kubeconfig's certificate authority,
// one of them asking for the node's client certificate.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/process/kube_client.hpp"
#include "fakes/kube_apiserver/testing/apiserver_process.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "platform/tls/testing/certtool.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::cri_proxy::process {
namespace {

namespace fs = std::filesystem;
using fakes::kube_apiserver::testing::ApiServerProcess;
using ::testing::HasSubstr;

constexpr std::string_view kNodeToken = "node-token-over-tls";

// Its own network and mount namespaces, for a hosts file of its own.
const bool isolated = platform::testing::isolate_test_network();

// Binary mode keeps the PEM bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// certtool run opens the file. An existing file is truncated.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A node's certificate and key, as PEM.
struct ClientPem {
  std::string certificate;
  std::string key;
};

// Client keys as certtool writes them, one per private key format.
struct ClientKey {
  // Serves as the base of the file names and as the key in the map of certificates, so two entries
  // must not share a name: the later one would replace the earlier.
  std::string name;
  std::vector<std::string> key_type;
};

// Tests look these names up with at(), which throws for an unknown one, so renaming an entry means
// changing them too. The two EC entries use different curves, which the mismatch test relies on.
const std::vector<ClientKey> kClientKeys = {
    {"rsa-pkcs1", {"--key-type=rsa", "--bits=2048"}},
    {"ec-sec1", {"--key-type=ecdsa", "--curve=secp256r1"}},
    {"ec-pkcs8", {"--key-type=ecdsa", "--curve=secp384r1", "--pkcs8", "--password="}},
};

// A client CA in `dir` and a certificate under it for each of kClientKeys.
std::map<std::string, ClientPem> make_client_certificates(const fs::path& dir) {
  using platform::tls::testing::run_certtool;
  // SetUpTestSuite builds this same path again to tell the mutual front which authority to accept;
  // the two places have to agree on the file name.
  const auto ca = dir / "client-ca.pem";
  const auto ca_key = dir / "client-ca.key";
  // The order matters: the self-signed certificate needs the key and the template on disk, and
  // each client certificate below is signed with both CA files.
  run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", ca_key.string()});
  write_text(dir / "client-ca.template", "cn = Client CA\nca\ncert_signing_key\nexpiration_days = 2\n");
  run_certtool({"--generate-self-signed", "--load-privkey", ca_key.string(), "--template",
                (dir / "client-ca.template").string(), "--outfile", ca.string()});
  // One template serves all the client certificates, so they share subject and usage and differ in
  // their keys. `tls_www_client` marks them for client authentication.
  write_text(dir / "client.template", "cn = system:node:web\ntls_www_client\nsigning_key\nexpiration_days = 2\n");
  std::map<std::string, ClientPem> made;
  for (const auto& key : kClientKeys) {
    const auto key_file = dir / (key.name + ".key");
    const auto certificate = dir / (key.name + ".pem");
    // The options of the format follow the common ones. For `ec-sec1` the call becomes
    // `--generate-privkey --outfile <dir>/ec-sec1.key --key-type=ecdsa --curve=secp256r1`.
    std::vector<std::string> arguments = {"--generate-privkey", "--outfile", key_file.string()};
    arguments.insert(arguments.end(), key.key_type.begin(), key.key_type.end());
    run_certtool(std::move(arguments));
    run_certtool({"--generate-certificate", "--load-ca-certificate", ca.string(), "--load-ca-privkey", ca_key.string(),
                  "--load-privkey", key_file.string(), "--template", (dir / "client.template").string(), "--outfile",
                  certificate.string()});
    // Kept as text, because client() encodes the contents into the kubeconfig and does not refer
    // to the files. The braces follow the field order of ClientPem: certificate first, then key.
    made[key.name] = {read_text(certificate), read_text(key_file)};
  }
  return made;
}

class KubeTls : public ::testing::Test {
 protected:
  // Each step feeds the next: the fronts need the certificates and the API server's port, and the
  // mutual front needs the client CA file. A failed ASSERT returns early and leaves the later
  // pointers null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    io_ = new boost::asio::io_context;
    dir_ = new fs::path(platform::testing::make_temp_dir("kube-tls"));
    auto pki = platform::http::testing::make_test_pki(*dir_);
    ASSERT_TRUE(pki) << pki.error().to_string();
    pki_ = new platform::http::testing::TestPki(*pki);
    apiserver_ = new ApiServerProcess(ApiServerProcess::start(
        *io_, *dir_,
        {{"token", kNodeToken}, {"pods", {{"default/web", {{"spec", {{"runtimeClassName", "kelvo"}}}}}}}}));
    backend_ = static_cast<std::uint16_t>(std::stoi(apiserver_->url().substr(apiserver_->url().rfind(':') + 1)));
    auto front = platform::http::testing::start_lighttpd_tls({pki_->server, pki_->key, backend_});
    ASSERT_TRUE(front) << front.error().to_string();
    front_ = front->release();
    clients_ = new std::map<std::string, ClientPem>(make_client_certificates(*dir_));
    // The fourth field is what makes this front ask for a client certificate. The file exists only
    // once make_client_certificates has run, so this front has to start after that call.
    auto mutual =
        platform::http::testing::start_lighttpd_tls({pki_->server, pki_->key, backend_, *dir_ / "client-ca.pem"});
    ASSERT_TRUE(mutual) << mutual.error().to_string();
    mutual_front_ = mutual->release();
  }

  static void TearDownTestSuite() {
    // Taken down from the outside in: the fronts before the server they forward to, the directory
    // before the path object that names it, and the io_context last because the API server was
    // started on it.
    delete mutual_front_;
    delete clients_;
    delete front_;
    delete apiserver_;
    fs::remove_all(*dir_);
    delete pki_;
    delete dir_;
    delete io_;
  }

  // A client from a kubeconfig naming `front` as `host`, with `authority` as
  // its certificate-authority-data and, besides the token, `identity`.
  platform::Result<KubeClient> client(std::string_view authority, const std::optional<ClientPem>& identity = {},
                                      const platform::http::testing::PeerProcess* front = front_,
                                      const EnvironmentVariables& variables = no_variables,
                                      std::string_view host = "localhost") {
    // The four spaces put these lines beside `token` under `user:`, since YAML takes its structure
    // from the indentation. Without an identity nothing is added and the user has the token alone.
    const std::string identity_lines = identity
                                           ? fmt::format("    client-certificate-data: {}\n    client-key-data: {}\n",
                                                         shared_types::encode_base64(identity->certificate),
                                                         shared_types::encode_base64(identity->key))
                                           : "";
    // The raw string starts at column zero because any indentation would become part of the YAML.
    // The placeholders are, in order, host, port, authority, token and identity lines; Base64
    // turns each multi-line PEM text into a plain scalar.
    const std::string kubeconfig =
        fmt::format(R"(apiVersion: v1
kind: Config
current-context: node
clusters:
- name: main
  cluster:
    server: https://{}:{}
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
{})",
                    host, front->port(), shared_types::encode_base64(authority), kNodeToken, identity_lines);
    // The path is the same on each call, so a test that loops over cases writes the text of the
    // current case before building its client from it.
    tree_.holds("/var/lib/kubelet/kubeconfig", kubeconfig);
    return build_kube_client(tree_.paths()("/var/lib/kubelet/kubeconfig"), variables);
  }

  // The default lookup knows no variable at all, so a proxy configured on the machine that runs
  // the tests does not reach the client through it.
  static std::optional<std::string> no_variables(std::string_view) { return std::nullopt; }

  static inline boost::asio::io_context* io_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline platform::http::testing::TestPki* pki_ = nullptr;
  static inline ApiServerProcess* apiserver_ = nullptr;
  static inline std::uint16_t backend_ = 0;
  static inline platform::http::testing::PeerProcess* front_ = nullptr;
  static inline std::map<std::string, ClientPem>* clients_ = nullptr;
  static inline platform::http::testing::PeerProcess* mutual_front_ = nullptr;  // asks for a client certificate
  platform::testing::HostTree tree_;
};

TEST_F(KubeTls, ReadsAPodWithTheBearerTokenFromAServerTheKubeconfigAuthorityTrusts) {
  // The default front is used, with the root its certificate is checked against and no client
  // identity, so the token is the only credential sent.
  auto kube = client(read_text(pki_->root));
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto pod = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_TRUE(pod) << pod.error().error.to_string();
  EXPECT_EQ(pod->at("spec").at("runtimeClassName"), "kelvo");
  const auto requests = apiserver_->requests();
  // Checked first because back() on an empty list is undefined. The last entry belongs to the
  // request just made.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().at("authorized"), true);
}

TEST_F(KubeTls, TheKubeconfigAuthorityIsTheOnlyTrustAnchor) {
  const auto before = apiserver_->requests().size();
  // `other_root` is a readable certificate, so building the client succeeds and the refusal comes
  // only with the handshake. The front is the one from the test above; nothing but the authority
  // differs.
  auto kube = client(read_text(pki_->other_root));
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto refused = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().error.to_string(), HasSubstr("invalid peer certificate: unknown issuer"));
  // The token never reached the server.
  EXPECT_EQ(apiserver_->requests().size(), before);
}

TEST_F(KubeTls, AnAuthorityThatIsNotPemIsRefusedWhenTheClientIsBuilt) {
  // The first text has no PEM frame. The second has one, but its body `AAAA` decodes to three zero
  // bytes, which is no certificate. Both must fail before any connection is made.
  for (const std::string authority :
       {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(authority);
    const auto refused = client(authority);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("build kube client: certificate-authority"));
  }
}

// Loopback, by address or as localhost, never goes through a proxy: the
// front goes by the name its certificate holds.
TEST_F(KubeTls, HttpsProxyCarriesTheRequestsThroughItsConnectTunnel) {
  // Makes the name resolve to this machine through the hosts file, which is why the test program
  // has a mount namespace of its own.
  platform::testing::resolve_to_loopback({"alt.test"});
  // A separate front, as the shared ones present the certificate for localhost. It also asks for a
  // client certificate, so the identity has to work through the tunnel too.
  auto named_front =
      platform::http::testing::start_lighttpd_tls({pki_->alt_name, pki_->key, backend_, *dir_ / "client-ca.pem"});
  ASSERT_TRUE(named_front) << named_front.error().to_string();
  auto proxy = platform::http::testing::start_tinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().to_string();
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", (*proxy)->port());
  auto kube = client(
      read_text(pki_->root), clients_->at("ec-sec1"), named_front->get(),
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "HTTPS_PROXY") return proxy_url;
        return std::nullopt;
      },
      "alt.test");
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto pod = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_TRUE(pod) << pod.error().error.to_string();
  EXPECT_EQ(pod->at("spec").at("runtimeClassName"), "kelvo");
  // Reading the pod would succeed over a direct connection as well; the proxy's log is what proves
  // the tunnel. The space after the port keeps 4433 from matching 44331.
  EXPECT_THAT(platform::http::testing::tinyproxy_log(**proxy),
              HasSubstr(fmt::format("CONNECT alt.test:{} ", (*named_front)->port())));
}

TEST_F(KubeTls, AServerThatAsksForTheNodeCertificateGetsItForEachKeyFormat) {
  for (const auto& key : kClientKeys) {
    SCOPED_TRACE(key.name);
    // The front trusts the CA that signed all three certificates, so between passes only the
    // client's certificate and key change.
    auto kube = client(read_text(pki_->root), clients_->at(key.name), mutual_front_);
    ASSERT_TRUE(kube) << kube.error().to_string();
    const auto pod = platform::testing::run(*io_, kube->get_pod("default", "web"));
    ASSERT_TRUE(pod) << pod.error().error.to_string();
    EXPECT_EQ(pod->at("spec").at("runtimeClassName"), "kelvo");
  }
}

TEST_F(KubeTls, WithoutTheNodeCertificateTheServerRefusesTheHandshake) {
  const auto before = apiserver_->requests().size();
  auto kube = client(read_text(pki_->root), std::nullopt, mutual_front_);
  ASSERT_TRUE(kube) << kube.error().to_string();
  const auto refused = platform::testing::run(*io_, kube->get_pod("default", "web"));
  ASSERT_FALSE(refused);
  // TLS 1.3: our handshake is over before the server judges our (empty)
  // Certificate; lighttpd then hangs up without a word.
  EXPECT_THAT(refused.error().error.to_string(), HasSubstr("read response: TLS stream ended without close_notify"));
  // An unchanged count shows that the front turned the client away before it forwarded anything,
  // token included.
  EXPECT_EQ(apiserver_->requests().size(), before);
}

TEST_F(KubeTls, AClientKeyThatIsNotTheCertificatesIsRefusedWhenTheClientIsBuilt) {
  const auto& rsa = clients_->at("rsa-pkcs1");
  const auto& ec = clients_->at("ec-sec1");
  struct Case {
    ClientPem identity;
    std::string error;
  };
  // The second case pairs two EC keys on different curves, so comparing the algorithm alone would
  // not find it. The last two put the wrong kind of PEM in one place: a certificate where the key
  // belongs, then a key where the certificate belongs.
  const Case cases[] = {
      {{rsa.certificate, ec.key}, "build kube client: client identity: the key does not match the certificate"},
      {{ec.certificate, clients_->at("ec-pkcs8").key},
       "build kube client: client identity: the key does not match the certificate"},
      {{rsa.certificate, rsa.certificate}, "build kube client: client identity: key: no PEM private key"},
      {{rsa.key, rsa.key}, "build kube client: client identity: certificate: no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto refused = client(read_text(pki_->root), c.identity, mutual_front_);
    ASSERT_FALSE(refused);
    // Compared as a whole, not by substring, so extra text in the message, such as a part of the
    // key, would fail the test.
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
