#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

std::string debug_text(Order order) {
  switch (order) {
    case Order::Defaults:
      return "Defaults";
    case Order::Overrides:
      return "Overrides";
    case Order::NestedComponents:
      break;
  }
  return "NestedComponents";
}

StaticRuntimePlugin& StaticRuntimePlugin::with_config(types::FrozenLayer config) {
  config_ = std::move(config);
  return *this;
}

StaticRuntimePlugin& StaticRuntimePlugin::with_runtime_components(RuntimeComponentsBuilder components) {
  runtime_components_ = std::make_shared<const RuntimeComponentsBuilder>(std::move(components));
  return *this;
}

StaticRuntimePlugin& StaticRuntimePlugin::with_order(Order order) {
  order_ = order;
  return *this;
}

std::shared_ptr<const RuntimeComponentsBuilder> StaticRuntimePlugin::runtime_components(
    const RuntimeComponentsBuilder&) const {
  return runtime_components_ ? runtime_components_ : RuntimeComponentsBuilder::empty();
}

std::string StaticRuntimePlugin::debug() const {
  using types::debug_string;
  const std::string components = runtime_components_ ? "Some(" + debug_text(*runtime_components_) + ")" : "None";
  return fmt::format("StaticRuntimePlugin {{ config: {}, runtime_components: {}, order: {} }}", debug_string(config_),
                     components, debug_string(order_));
}

}  // namespace qiz::forgix::runtime_api
