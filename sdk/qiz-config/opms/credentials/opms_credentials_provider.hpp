#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "sdk/qiz-config/opms/client/client.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-types/env.hpp"

namespace qiz::config::opms::credentials {

// The error that kept the provider from reaching the metadata service at all.
struct OpmsCommunicationError {
  qiz::forgix::types::BoxError cause;
  std::string to_string() const { return "could not communicate with OPMS"; }
  const qiz::forgix::types::SdkError* source() const { return cause.get(); }
  friend std::string debug_text(const OpmsCommunicationError& error) {
    return "OpmsCommunicationError { source: " + error.cause->debug() + " }";
  }
};

// The expiry handed out for credentials whose own expiry has passed at `now`:
// 600 to 900 s later, drawn from a generator seeded with `now` in whole
// seconds (0 before the epoch). Held at the latest representable instant.
qiz::forgix::types::SystemTime extended_expiry(qiz::forgix::types::SystemTime now);

// Temporary credentials of the instance's role, from the metadata service.
// On any failure the credentials it last handed out are returned instead
// (with a warning naming the failure), so a service outage does not stop a
// caller that already had working credentials.
class OpmsCredentialsProvider final : public qiz::credential_types::ProvideCredentials {
 public:
  class Builder {
   public:
    explicit Builder(provider_config::ProviderConfig config) : config_(std::move(config)) {}
    Builder& client(client::Client client);
    Builder& role_name_override(std::string role);
    Builder& last_retrieved_credentials(qiz::credential_types::Credentials credentials);
    // Without a client, one built from the configuration with its defaults.
    OpmsCredentialsProvider build() const;

   private:
    provider_config::ProviderConfig config_;
    std::optional<client::Client> client_;
    std::optional<std::string> role_name_override_;
    std::optional<qiz::credential_types::Credentials> last_retrieved_;
  };

  std::string debug() const override { return "OpmsCredentialsProvider"; }
  qiz::credential_types::CredentialsFuture provide_credentials(const kelvo::platform::log::Span& span) const override;

 private:
  struct LastRetrieved {
    mutable std::shared_mutex mutex;
    std::optional<qiz::credential_types::Credentials> credentials;
  };

  OpmsCredentialsProvider(client::Client client, qiz::forgix::types::Env env, std::optional<std::string> role,
                          qiz::forgix::async::SharedTimeSource time_source,
                          std::optional<qiz::credential_types::Credentials> last_retrieved);

  kelvo::platform::Awaitable<qiz::credential_types::CredentialsResult> provide(kelvo::platform::log::Span span) const;
  kelvo::platform::Awaitable<qiz::credential_types::CredentialsResult> retrieve(
      const kelvo::platform::log::Span& span) const;
  kelvo::platform::Awaitable<std::expected<std::string, qiz::credential_types::CredentialsError>> role_name(
      const kelvo::platform::log::Span& span) const;

  client::Client client_;
  qiz::forgix::types::Env env_;
  std::optional<std::string> role_name_override_;
  qiz::forgix::async::SharedTimeSource time_source_;
  std::shared_ptr<LastRetrieved> last_retrieved_;
};

}  // namespace qiz::config::opms::credentials
