/*
 * Turns a second ConfigBuilder into a runtime plugin for one operation. The constructor does all
 * the work: it freezes the builder's settings into a layer and fixes its components, and the
 * accessors then hand out those same two values.
 */
#include "sdk/qiz-sdk-yrs/config/config_override_plugin.hpp"

#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"

namespace qiz::sdk::yrs::config {

namespace {

// Every setting of the override, with the signing region of its region.
forgix::types::FrozenLayer override_layer(forgix::types::Layer settings) {
  // build() is not run on an override's builder, so the signing region has to be derived here,
  // before the layer is frozen.
  if (const auto* region = settings.load<Region>()) {
    settings.store_put_cloneable(qiz::runtime::auth::zentag::SigningRegion{region->as_str()});
  }
  // The layer arrives under the name ConfigBuilder gave it.
  settings.rename("qiz_sdk_yrs::config::ConfigOverrideRuntimePlugin");
  return std::move(settings).freeze();
}

}  // namespace

ConfigOverrideRuntimePlugin::ConfigOverrideRuntimePlugin(ConfigBuilder& overrides)
    : config_(override_layer(std::move(overrides.settings()))) {
  // Copied, unlike the settings, so adding a cache below leaves the caller's builder as it was.
  auto components = std::make_shared<forgix::runtime_api::RuntimeComponentsBuilder>(overrides.runtime_components());
  // An override with its own identity resolver also carries its own cache, unless one was set;
  // without resolvers, no cache is added.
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
