/*
 * Collects the client's settings, components and plugins through chained setters, then turns them
 * into an immutable Config. The setters write into one settings layer and one components builder,
 * and build() adds what can only be derived once all setters have run: a default clock, the
 * service's identity and the signing names.
 */
#include "sdk/qiz-sdk-yrs/config/config.hpp"

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-runtime/auth/zentag/signer.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-runtime/user_agent/metadata.hpp"

namespace qiz::sdk::yrs::config {

namespace zentag = qiz::runtime::auth::zentag;

ConfigBuilder& ConfigBuilder::region(std::optional<Region> region) {
  if (region) {
    settings_.store_put_cloneable(std::move(*region));
  } else {
    // Goes through the layer too, so an earlier region set on this builder does not survive a
    // later call with nullopt.
    settings_.unset<Region>();
  }
  return *this;
}

ConfigBuilder& ConfigBuilder::credentials_provider(credential_types::SharedCredentialsProvider provider) {
  components_.with_identity_resolver({std::string(zentag::kZentagSchemeId)}, provider.as_identity_resolver());
  return *this;
}

ConfigBuilder& ConfigBuilder::behavior_version(BehaviorVersion version) {
  behavior_version_ = version;
  return *this;
}

ConfigBuilder& ConfigBuilder::runtime_plugin(forgix::runtime_api::SharedRuntimePlugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

// Only the address is kept, so the pool must outlive each Config that still uses it.
ConfigBuilder& ConfigBuilder::blocking_pool(kelvo::platform::async::BlockingPool& pool) {
  blocking_pool_ = &pool;
  return *this;
}

Config ConfigBuilder::build() && {
  // A time source already put in through runtime_components() is kept.
  if (!components_.time_source()) {
    components_.with_time_source(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>());
  }
  settings_.store_put_cloneable(
      qiz::runtime::user_agent::ApiMetadata{std::string(kServiceId), std::string(kServiceVersion)});
  settings_.store_put_cloneable(zentag::SigningName{std::string(kSigningName)});
  // Derived here rather than in region(), so the last region set decides; without one, no signing
  // region is stored.
  if (const auto* region = settings_.load<Region>()) {
    settings_.store_put_cloneable(zentag::SigningRegion{region->as_str()});
  }
  // The members are moved out, which is why build() needs an rvalue builder.
  return Config(std::move(settings_),
                std::make_shared<const forgix::runtime_api::RuntimeComponentsBuilder>(std::move(components_)),
                std::move(plugins_), behavior_version_, blocking_pool_);
}

}  // namespace qiz::sdk::yrs::config
