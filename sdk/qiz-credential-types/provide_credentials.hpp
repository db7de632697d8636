#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-credential-types/credentials_error.hpp"
#include "sdk/qiz-forgix-runtime-api/identity_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/now_or_later.hpp"

namespace qiz::credential_types {

using CredentialsResult = std::expected<Credentials, CredentialsError>;
using CredentialsFuture = forgix::runtime_api::NowOrLater<CredentialsResult>;

// Where credentials come from.
class ProvideCredentials {
 public:
  virtual ~ProvideCredentials() = default;
  virtual std::string debug() const = 0;
  // What the provider writes, and the calls it makes, go into `span`: the
  // span of the call that needs the credentials, or none.
  virtual CredentialsFuture provide_credentials(const kelvo::platform::log::Span& span) const = 0;
  // Credentials to use when a load is interrupted.
  virtual std::optional<Credentials> fallback_on_interrupt() const { return std::nullopt; }
};

// A fixed set of credentials as a provider: it hands out copies at once.
class StaticCredentials final : public ProvideCredentials {
 public:
  explicit StaticCredentials(Credentials credentials) : credentials_(std::move(credentials)) {}
  std::string debug() const override { return debug_text(credentials_); }
  CredentialsFuture provide_credentials(const kelvo::platform::log::Span&) const override {
    return CredentialsFuture::ready(credentials_);
  }

 private:
  Credentials credentials_;
};

// The identity an auth scheme signs with, made from credentials: the
// credentials as its data, their expiry, their account id as AccountId, and
// the credential features (then ResolvedAccountId when there is an account
// id) in a frozen layer named "IdentityResolutionFeatureIdTracking".
forgix::runtime_api::Identity identity_from_credentials(const Credentials& credentials);

// A shared provider with its own identity-cache partition. As an identity
// resolver it asks the provider on every resolution; a provider's error
// comes back unchanged, as the first error of the chain.
class SharedCredentialsProvider {
 public:
  explicit SharedCredentialsProvider(std::shared_ptr<const ProvideCredentials> provider)
      : provider_(std::move(provider)), partition_(forgix::runtime_api::IdentityCachePartition::next()) {}

  const ProvideCredentials& operator*() const { return *provider_; }
  const ProvideCredentials* operator->() const { return provider_.get(); }
  forgix::runtime_api::IdentityCachePartition cache_partition() const { return partition_; }

  forgix::runtime_api::SharedIdentityResolver as_identity_resolver() const;

 private:
  std::shared_ptr<const ProvideCredentials> provider_;
  forgix::runtime_api::IdentityCachePartition partition_;
};

}  // namespace qiz::credential_types
