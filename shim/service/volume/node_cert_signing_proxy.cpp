// The certificate-signing proxy with the node's credentials.
#include <fmt/format.h>

#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::volume {

namespace {

namespace opms = qiz::config::opms;

class NodeCertSigningLoop final : public CertSigningLoop {
 public:
  explicit NodeCertSigningLoop(yrs_certs::SigningSources sources) : sources_(std::move(sources)) {}

  platform::Awaitable<yrs_certs::ProxyEnd> serve_sign_requests(YrsCertStream stream, protocol::AgentClient,
                                                               std::shared_ptr<const YrsCertFsIds> fs_ids,
                                                               platform::async::CancellationToken guest_dead) override {
    auto authorised = [fs_ids](std::string_view id) { return fs_ids->contains(id); };
    co_return co_await yrs_certs::serve_sign_requests(stream, std::move(authorised), sources_, std::move(guest_dead));
  }

 private:
  yrs_certs::SigningSources sources_;
};

class NodeCertSigningProxy final : public CertSigningProxy {
 public:
  explicit NodeCertSigningProxy(CertSigningSettings settings) : settings_(std::move(settings)) {}

  platform::Result<std::shared_ptr<CertSigningLoop>> signing_loop(platform::async::BlockingPool& pool,
                                                                  platform::async::Clock& clock) override {
    const auto config = qiz::config::provider_config::ProviderConfig::standard(pool);
    opms::client::ClientBuilder client(config);
    if (settings_.instance_metadata_endpoint) {
      auto endpoint = qiz::forgix::runtime_api::Uri::parse(*settings_.instance_metadata_endpoint);
      if (!endpoint) return std::unexpected(platform::Error("invalid instance metadata endpoint"));
      client.endpoint(std::move(*endpoint));
    }
    opms::credentials::OpmsCredentialsProvider::Builder role(config);
    role.client(client.build());
    yrs_certs::PodIdentitySource pod_identity(pool, clock);
    pod_identity.pods_dir = settings_.pods_dir;
    pod_identity.agent_url = settings_.pod_identity_agent_url;
    return std::make_shared<NodeCertSigningLoop>(yrs_certs::SigningSources(
        std::move(pod_identity), std::make_shared<const opms::credentials::OpmsCredentialsProvider>(role.build())));
  }

 private:
  CertSigningSettings settings_;
};

}  // namespace

std::shared_ptr<CertSigningProxy> node_cert_signing_proxy(CertSigningSettings settings) {
  return std::make_shared<NodeCertSigningProxy>(std::move(settings));
}

}  // namespace kelvo::shim::service::volume
