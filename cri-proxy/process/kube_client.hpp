#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "cri-proxy/process/environment_variables.hpp"
#include "cri-proxy/process/kubeconfig.hpp"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::process {

// How the client reaches the API server, from the kubeconfig's current
// context. Secrets stay in wiped buffers.
struct KubeClientConfig {
  struct Identity {
    std::string certificate;
    crypto::bindings::SecretBytes key;
  };

  boost::urls::url server;
  std::optional<std::string> root_certificates;  // the cluster's CA, as its file holds it
  std::optional<boost::urls::url> proxy;
  std::optional<crypto::bindings::SecretBytes> token;
  std::optional<Identity> identity;
};

// The API server's HTTPS exchange. Its implementation comes with the
// program's TLS client; until then every request fails.
class KubeTransport {
 public:
  virtual ~KubeTransport() = default;

  // Sends one request and returns the response body.
  virtual platform::Awaitable<platform::Result<std::string>> request(std::string method, std::string path,
                                                                     std::string body) = 0;
};

// Fails every request with "the Kubernetes API transport is not available in this build".
std::shared_ptr<KubeTransport> unavailable_kube_transport();

class KubeClient {
 public:
  KubeClient(KubeClientConfig config, std::shared_ptr<KubeTransport> transport)
      : config_(std::move(config)), transport_(std::move(transport)) {}

  const KubeClientConfig& config() const { return config_; }
  KubeTransport& transport() { return *transport_; }

 private:
  KubeClientConfig config_;
  std::shared_ptr<KubeTransport> transport_;
};

// The configuration of the kubeconfig's current context. The proxy is the
// cluster's proxy-url when set and not empty, else HTTPS_PROXY, else
// https_proxy (empty values are ignored).
platform::Result<KubeClientConfig> build_kube_config(Kubeconfig kubeconfig, const EnvironmentVariables& variables);

// A client of `config`: its server and proxy must be http or https URLs.
platform::Result<KubeClient> create_kube_client(KubeClientConfig config);

// Reads the kubeconfig at `path` and builds the client; the error chain
// starts with "read kubeconfig {}", "build kube config" or "build kube client".
platform::Result<KubeClient> build_kube_client(const std::filesystem::path& path,
                                               const EnvironmentVariables& variables);

}  // namespace kelvo::cri_proxy::process
