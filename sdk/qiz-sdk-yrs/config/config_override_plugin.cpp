#include "sdk/qiz-sdk-yrs/config/config_override_plugin.hpp"

#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"

namespace qiz::sdk::yrs::config {

namespace {

forgix::types::FrozenLayer override_layer(const forgix::types::Layer& settings) {
  forgix::types::Layer layer("qiz_sdk_yrs::config::ConfigOverrideRuntimePlugin");
  if (const auto* stored = settings.entry<Region>()) {
    if (const auto* region = stored->set()) {
      layer.store_put(*region);
      layer.store_put(qiz::runtime::auth::zentag::SigningRegion{region->as_str()});
    } else {
      layer.unset<Region>();
    }
  }
  return std::move(layer).freeze();
}

}  // namespace

ConfigOverrideRuntimePlugin::ConfigOverrideRuntimePlugin(ConfigBuilder& overrides)
    : config_(override_layer(overrides.settings())) {
  auto components = std::make_shared<forgix::runtime_api::RuntimeComponentsBuilder>(overrides.runtime_components());
  if (components->identity_resolvers() && !components->identity_resolvers()->empty() &&
      !components->identity_cache()) {
    auto cache = forgix::runtime::client::identity::cache::LazyCache::Builder().build();
    if (!cache) forgix::types::fatal("the default lazy cache builds");
    components->with_identity_cache(forgix::runtime_api::SharedIdentityCache(
        std::make_shared<const forgix::runtime::client::identity::cache::LazyCache>(std::move(*cache))));
  }
  components_ = std::move(components);
}

std::string ConfigOverrideRuntimePlugin::debug() const {
  return "ConfigOverrideRuntimePlugin { config: " + debug_text(config_) + ", components: " + debug_text(*components_) +
         " }";
}

}  // namespace qiz::sdk::yrs::config
