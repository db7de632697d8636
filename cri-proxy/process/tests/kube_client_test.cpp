/*
 * Checks how a kubeconfig and the environment become a client configuration, and at which stage a
 * bad input is refused. A template renders the kubeconfig, and the fixture stores it in a host
 * tree of its own and answers environment lookups from a map. The tests enter at different depths:
 * one parses and builds the configuration step by step, others go from the file to the client, and
 * the last starts from a configuration made by hand.
 */
#include "cri-proxy/process/kube_client.hpp"

#include <filesystem>
#include <map>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/process/secret_text.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::cri_proxy::process {
namespace {

constexpr std::string_view kToken = "s3cr3t-token-value";

// A kubeconfig of one context whose cluster and user take `cluster_extra`
// and `user_extra` lines.
std::string kubeconfig(std::string_view cluster_extra = "", std::string_view user_extra = "") {
  // The cluster named other comes first, so taking the first entry instead of the one the context
  // names would give the wrong server. The extra lines go in as they are: callers indent them by
  // four spaces to place them inside the cluster or user mapping.
  return fmt::format(R"(apiVersion: v1
kind: Config
current-context: node
clusters:
- name: other
  cluster:
    server: https://other.example:6443
- name: main
  cluster:
    server: https://api.example:6443
{}
contexts:
- name: node
  context:
    cluster: main
    user: kubelet
users:
- name: kubelet
  user:
    token: {}
{}
)",
                     cluster_extra, kToken, user_extra);
}

class CriProxyProcessKubeClient : public ::testing::Test {
 protected:
  // Returns the file's real path inside the tree, which a kubeconfig can then name.
  std::filesystem::path write(std::string_view file, std::string_view contents) {
    tree_.holds(file, contents);
    return tree_.paths()(file);
  }

  platform::Result<KubeClient> build(std::string_view contents) {
    return build_kube_client(write("/var/lib/kubelet/kubeconfig", contents), variables());
  }

  // The returned function holds the fixture's address, so it sees env_ as it is at each lookup and
  // must not outlive the test. A missing name gives nullopt, while a name set to nothing gives an
  // empty string.
  EnvironmentVariables variables() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env_.find(std::string(name));
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
  }

  platform::testing::HostTree tree_;
  std::map<std::string, std::string> env_;
};

TEST_F(CriProxyProcessKubeClient, TheCurrentContextChoosesClusterAndUser) {
  // The configuration only: files are read, nothing in them is parsed yet.
  const std::string authority = "the cluster's CA";
  const auto ca = write("/etc/kubernetes/ca.crt", authority);
  const auto token_file = write("/var/lib/kubelet/token", "file-token\n");
  auto kubeconfig_text =
      parse_kubeconfig(kubeconfig(fmt::format("    certificate-authority: {}", ca.string()),
                                  fmt::format("    tokenFile: {}\n    client-certificate-data: Y2VydA==\n"
                                              "    client-key-data: a2V5",
                                              token_file.string())));
  ASSERT_TRUE(kubeconfig_text) << kubeconfig_text.error().to_string();
  // Parsing and building are called separately here, so the result is the plain configuration and
  // no client is made from the placeholder certificate texts.
  const auto built = build_kube_config(std::move(*kubeconfig_text), variables());
  ASSERT_TRUE(built) << built.error().to_string();
  const KubeClientConfig& config = *built;
  EXPECT_EQ(config.server.buffer(), "https://api.example:6443");
  EXPECT_EQ(config.root_certificates, authority);
  ASSERT_TRUE(config.token);
  // An inline token wins over the token file.
  EXPECT_EQ(std::string(config.token->bytes().begin(), config.token->bytes().end()), kToken);
  // The inline certificate and key arrive decoded from the base64 form the kubeconfig holds.
  ASSERT_TRUE(config.identity);
  EXPECT_EQ(config.identity->certificate, "cert");
  EXPECT_EQ(std::string(config.identity->key.bytes().begin(), config.identity->key.bytes().end()), "key");
  EXPECT_FALSE(config.proxy);
}

// An empty value counts as absent at each step. In the second case the empty proxy-url gives way
// to HTTPS_PROXY, in the third the empty HTTPS_PROXY gives way to https_proxy, and in the fourth
// nothing is left, so no proxy is set.
TEST_F(CriProxyProcessKubeClient, TheProxyComesFromTheClusterThenHttpsProxyThenItsLowerCaseForm) {
  struct Case {
    const char* cluster_proxy;  // nullptr: no proxy-url line
    std::map<std::string, std::string> env;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"http://cluster-proxy:3128", {{"HTTPS_PROXY", "http://upper:1"}}, "http://cluster-proxy:3128"},
      {"\"\"", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "http://upper:1"},
      {nullptr, {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "http://lower:2"},
      {nullptr, {{"https_proxy", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the whole environment, so no variable carries over from the case before.
    env_ = c.env;
    const auto client =
        build(kubeconfig(c.cluster_proxy == nullptr ? "" : fmt::format("    proxy-url: {}", c.cluster_proxy)));
    ASSERT_TRUE(client) << client.error().to_string();
    if (c.proxy) {
      ASSERT_TRUE(client->config().proxy);
      EXPECT_EQ(client->config().proxy->buffer(), *c.proxy);
    } else {
      EXPECT_FALSE(client->config().proxy);
    }
  }
}

// The start of each message tells how far the input got: reading the file, building the
// configuration or building the client. The socks5 address is a well-formed URL, so it passes the
// second stage and is refused for its scheme in the third.
TEST_F(CriProxyProcessKubeClient, EachStageNamesItsFaultAndNoSecret) {
  const auto path = tree_.paths()("/var/lib/kubelet/kubeconfig").string();
  struct Case {
    std::string contents;
    std::string error;
  };
  const Case cases[] = {
      {kubeconfig() + "  - [unbalanced\n", "read kubeconfig " + path + ": invalid YAML at line "},
      {"current-context: node\nusers: {}\n", "read kubeconfig " + path + ": users is not a list"},
      {"current-context: nowhere\n", "build kube config: context nowhere not found"},
      {kubeconfig("    proxy-url: \"://user:pa55@proxy\""), "build kube config: invalid proxy URL: "},
      {kubeconfig("", "    client-key-data: a2V5"),
       "build kube config: user kubelet has a client key without a client certificate"},
      {kubeconfig("    certificate-authority-data: not base64!"), "build kube config: certificate-authority-data: "},
      {kubeconfig("", "    client-certificate-data: Y2VydA==\n    client-key-data: pa55-word"),
       "build kube config: client-key-data: invalid base64"},
      {kubeconfig("    proxy-url: socks5://proxy:1080"), "build kube client: unsupported proxy URL scheme socks5"},
  };
  for (const auto& c : cases) {
    const auto client = build(c.contents);
    ASSERT_FALSE(client) << c.error;
    const std::string text = client.error().to_string();
    // Only the beginning is compared, as some messages go on with details such as the line of the
    // YAML fault.
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    // This text stands in the proxy URL's password and in the malformed key, so a message that
    // quoted the faulty value would be caught here.
    EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
  }
  const auto missing = build_kube_client(tree_.paths()("/nowhere/kubeconfig"), variables());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "read kubeconfig " + tree_.paths()("/nowhere/kubeconfig").string() +
                                             ": No such file or directory (os error 2)");
}

// Creating the client succeeds with this configuration; the refusal comes from the pod read
// itself, once a token would have to travel over plain http to another host.
TEST_F(CriProxyProcessKubeClient, APodReadThatCannotGoSafelyFailsBeforeAnyConnection) {
  struct Case {
    std::string server;
    std::optional<std::string> proxy;
    std::string error;
  };
  const Case cases[] = {
      {"http://api.example:8080", std::nullopt,
       "refusing to send the bearer token over plain http to a non-loopback server"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    KubeClientConfig config;
    config.server = boost::urls::url(c.server);
    if (c.proxy) config.proxy = boost::urls::url(*c.proxy);
    // A temporary string is made from the constant because take_secret overwrites the text it is
    // given.
    config.token = take_secret(std::string(kToken));
    auto client = create_kube_client(std::move(config));
    ASSERT_TRUE(client) << client.error().to_string();
    const auto got = platform::testing::run(io, client->get_pod("default", "web"));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().error.to_string(), ::testing::HasSubstr(c.error));
    // No API server has answered, so there is no reason to report beside the error.
    EXPECT_FALSE(got.error().reason);
  }
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
