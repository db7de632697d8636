/*
 * Gathers the parts of one operation and turns them into the list of plugins it runs with. The
 * setters fill separate stores: optionals for the names and the behavior version, a vector for
 * client plugins, and a config layer and a components builder for the operation's own settings.
 * They can be called in any order, but both names must be set before build_plugins runs. That
 * method moves the layer, the components and the client plugins out, so a builder serves for one
 * build.
 */
#include <memory>

#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/default_plugins.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/no_auth.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace {

using runtime_api::AuthSchemeId;

// Offers the one "noAuth" option.
class NoAuthOptionResolver final : public runtime_api::AuthSchemeOptionResolver {
 public:
  std::string debug() const override { return "NoAuthOptionResolver"; }
  runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
      const runtime_api::AuthSchemeOptionResolverParams&, const types::ConfigBag&,
      const runtime_api::RuntimeComponents&) const override {
    // The answer is ready at once, so this resolver does not make the auth selection wait.
    return runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>::ready(
        std::vector<runtime_api::AuthSchemeOption>{{AuthSchemeId{std::string(auth::kNoAuthSchemeId)}, std::nullopt}});
  }
};

// Carries nothing, since NoAuthOptionResolver ignores its parameters; it gives no_auth a value to
// erase and store.
struct NoAuthParams {
  friend std::string debug_text(const NoAuthParams&) { return "NoAuthParams"; }
};

}  // namespace

OperationBuilder& OperationBuilder::service_name(std::string name) {
  service_name_ = std::move(name);
  return *this;
}

OperationBuilder& OperationBuilder::operation_name(std::string name) {
  operation_name_ = std::move(name);
  return *this;
}

OperationBuilder& OperationBuilder::runtime_plugin(runtime_api::SharedRuntimePlugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

OperationBuilder& OperationBuilder::no_auth() {
  const AuthSchemeId id{std::string(auth::kNoAuthSchemeId)};
  config_.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(NoAuthParams{}));
  // The identity resolver is registered under the same id that the option resolver offers.
  components_.with_auth_scheme_option_resolver(runtime_api::SharedAuthSchemeOptionResolver::make<NoAuthOptionResolver>())
      .with_auth_scheme(runtime_api::SharedAuthScheme::make<auth::NoAuthScheme>())
      .with_identity_resolver(id, runtime_api::SharedIdentityResolver(std::make_shared<const auth::NoAuthIdentityResolver>()));
  return *this;
}

OperationBuilder& OperationBuilder::interceptor(runtime_api::SharedInterceptor interceptor) {
  components_.with_interceptor(std::move(interceptor));
  return *this;
}

OperationBuilder& OperationBuilder::serializer(runtime_api::SharedRequestSerializer serializer) {
  config_.store_put(std::move(serializer));
  return *this;
}

OperationBuilder& OperationBuilder::deserializer(runtime_api::SharedResponseDeserializer deserializer) {
  config_.store_put(std::move(deserializer));
  return *this;
}

OperationBuilder& OperationBuilder::behavior_version(defaults::BehaviorVersion version) {
  behavior_version_ = version;
  return *this;
}

runtime_api::RuntimePlugins OperationBuilder::build_plugins() {
  if (!service_name_) types::fatal("service_name required");
  if (!operation_name_) types::fatal("operation_name required");
  // The names are copied, not moved, because build() moves them into the Operation afterwards.
  // Metadata takes the operation first, the reverse of Operation's constructor.
  config_.store_put(runtime_api::Metadata{*operation_name_, *service_name_});

  defaults::DefaultPluginParams params;
  params.with_retry_partition_name(*service_name_);
  if (behavior_version_) params.with_behavior_version(*behavior_version_);
  runtime_api::RuntimePlugins plugins;
  // Defaults are added before the caller's plugins: defaults D1 and D2 with added A and B give D1,
  // D2, A, B.
  for (auto& plugin : defaults::default_plugins(std::move(params))) plugins.with_client_plugin(std::move(plugin));
  for (auto& plugin : plugins_) plugins.with_client_plugin(std::move(plugin));

  auto own = std::make_shared<runtime_api::StaticRuntimePlugin>();
  // Freezing consumes the layer, so the metadata had to be stored before this.
  own->with_config(std::move(config_).freeze()).with_runtime_components(std::move(components_));
  plugins.with_operation_plugin(runtime_api::SharedRuntimePlugin(std::move(own)));
  return plugins;
}

}  // namespace qiz::forgix::runtime::client::orchestrator
