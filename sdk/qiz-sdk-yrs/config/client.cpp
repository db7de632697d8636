/*
 * Builds a service client from its configuration. The configuration is turned into an ordered set
 * of runtime plugins, which is applied once to a temporary bag so that bad settings stop
 * construction and not a later request. The client then keeps the configuration, the plugins and
 * the retry partition name together as shared constant state. Missing or invalid settings end in a
 * fatal error; no error value is returned.
 */
#include "sdk/qiz-sdk-yrs/config/client.hpp"

#include "sdk/qiz-forgix-runtime-api/config_checks.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/default_plugins.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/no_auth.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-sdk-yrs/config/service_runtime_plugin.hpp"

namespace qiz::sdk::yrs {

namespace {

namespace runtime_api = forgix::runtime_api;
namespace runtime = forgix::runtime::client;

constexpr std::string_view kNoBehaviorVersion =
    "Invalid client configuration: A behavior major version must be set when sending a request or constructing a "
    "client. You must set it during client construction or by enabling the `behavior-version-latest` build option.";

// The "noAuth" scheme and its identity resolver, for operations that allow it.
class NoAuthRuntimePlugin final : public runtime_api::RuntimePlugin {
 public:
  // The components are built once here and then held as a pointer to const, so each
  // runtime_components call hands out the same set. Resolver and scheme are registered together,
  // the resolver under kNoAuthSchemeId.
  NoAuthRuntimePlugin() {
    auto components = std::make_shared<runtime_api::RuntimeComponentsBuilder>("NoAuthRuntimePlugin");
    components->with_identity_resolver(
        {std::string(runtime::orchestrator::auth::kNoAuthSchemeId)},
        runtime_api::SharedIdentityResolver(std::make_shared<const runtime::orchestrator::auth::NoAuthIdentityResolver>()));
    components->with_auth_scheme(runtime_api::SharedAuthScheme::make<runtime::orchestrator::auth::NoAuthScheme>());
    components_ = std::move(components);
  }
  std::string debug() const override { return "NoAuthRuntimePlugin"; }
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> runtime_components(
      const runtime_api::RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> components_;
};

// Takes the time source out of the configuration's components without testing for it, so it must
// be set before this is called.
runtime_api::SharedRuntimePlugin metrics_plugin(const config::Config& config) {
  auto metrics = runtime::metrics::MetricsRuntimePluginBuilder()
                     .with_scope("qiz-sdk-yrs")
                     .with_time_source(config.runtime_components()->time_source()->value)
                     .build();
  // The scope is set just above, so a failed build is treated as a programming error.
  if (!metrics) forgix::types::fatal("the metrics plugin has its scope");
  return runtime_api::SharedRuntimePlugin(std::make_shared<const runtime::metrics::MetricsRuntimePlugin>(std::move(*metrics)));
}

}  // namespace

Client Client::from_conf(config::Config config) {
  const config::Config& conf = config;
  // Region `abc` gives the partition "yrs-abc"; without a region it is plain "yrs", so clients
  // that have no region get the same name.
  std::string partition = conf.region() ? "yrs-" + conf.region()->as_str() : "yrs";
  // This test must stay ahead of the parameters below, which dereference the behavior version.
  if (!conf.behavior_version()) forgix::types::fatal(kNoBehaviorVersion);

  runtime::defaults::DefaultPluginParams params;
  params.with_retry_partition_name(partition).with_is_service_client(true).with_behavior_version(
      *conf.behavior_version());
  if (conf.blocking_pool()) params.with_blocking_pool(*conf.blocking_pool());
  // The order of registration is defaults, configuration, service, no-auth, metrics, and last the
  // plugins listed in the configuration. Keep it when adding one, since the plugins are applied as
  // an ordered set.
  runtime_api::RuntimePlugins plugins;
  for (auto& plugin : runtime::defaults::default_plugins(std::move(params)))
    plugins.with_client_plugin(std::move(plugin));
  auto configuration = std::make_shared<runtime_api::StaticRuntimePlugin>();
  configuration->with_config(conf.frozen_layer()).with_runtime_components(*conf.runtime_components());
  plugins.with_client_plugin(runtime_api::SharedRuntimePlugin(std::move(configuration)));
  plugins.with_client_plugin(runtime_api::SharedRuntimePlugin::make<config::ServiceRuntimePlugin>());
  plugins.with_client_plugin(runtime_api::SharedRuntimePlugin::make<NoAuthRuntimePlugin>());
  plugins.with_client_plugin(metrics_plugin(conf));
  for (const auto& plugin : conf.runtime_plugins()) plugins.with_client_plugin(plugin);

  // The bag and the components serve the check alone and are dropped on return; the client keeps
  // the plugins, not this result.
  forgix::types::ConfigBag bag;
  const auto components = plugins.apply_client_configuration(bag);
  if (auto valid = runtime_api::check_client_config(components, bag); !valid) {
    forgix::types::fatal("Invalid client configuration: " + valid.error()->display());
  }
  // `conf` refers to `config`, so nothing may read it after this move. The partition name was
  // passed to the defaults by copy, which leaves it whole to be moved here.
  return Client(std::make_shared<const State>(State{std::move(config), std::move(plugins), std::move(partition)}));
}

}  // namespace qiz::sdk::yrs
