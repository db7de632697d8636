#include "sdk/qiz-credential-types/provide_credentials.hpp"

#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-types/layer.hpp"

namespace qiz::credential_types {
namespace {

using forgix::runtime_api::Identity;
using forgix::runtime_api::IdentityFuture;
using forgix::runtime_api::IdentityResult;

class CredentialsIdentityResolver final : public forgix::runtime_api::IdentityResolver {
 public:
  explicit CredentialsIdentityResolver(std::shared_ptr<const ProvideCredentials> provider)
      : provider_(std::move(provider)) {}

  std::string debug() const override { return provider_->debug(); }

  IdentityFuture resolve_identity(const forgix::runtime_api::RuntimeComponents&,
                                  const types::ConfigBag& cfg) const override {
    return IdentityFuture::later(resolve(provider_, forgix::runtime_api::call_span(cfg)));
  }

 private:
  // The provider is kept alive by the coroutine for as long as it waits.
  static kelvo::platform::Awaitable<IdentityResult> resolve(std::shared_ptr<const ProvideCredentials> provider,
                                                            kelvo::platform::log::Span span) {
    CredentialsResult credentials = co_await provider->provide_credentials(span).get();
    if (!credentials) co_return std::unexpected(types::box_error(std::move(credentials.error())));
    co_return identity_from_credentials(*credentials);
  }

  std::shared_ptr<const ProvideCredentials> provider_;
};

}  // namespace

Identity identity_from_credentials(const Credentials& credentials) {
  Identity identity(std::make_shared<const Credentials>(credentials), credentials.expires_after());
  const auto& account_id = credentials.account_id();
  if (account_id) identity.set_property(AccountId{*account_id});
  const auto* features = credentials.get_property<CredentialFeatureList>();
  if (account_id || features) {
    types::Layer tracking("IdentityResolutionFeatureIdTracking");
    if (features) {
      for (const CredentialFeature feature : features->items) tracking.store_append(feature);
    }
    if (account_id) tracking.store_append(kResolvedAccountId);
    identity.set_property(std::move(tracking).freeze());
  }
  return identity;
}

forgix::runtime_api::SharedIdentityResolver SharedCredentialsProvider::as_identity_resolver() const {
  return forgix::runtime_api::SharedIdentityResolver(std::make_shared<const CredentialsIdentityResolver>(provider_),
                                                     partition_);
}

}  // namespace qiz::credential_types
