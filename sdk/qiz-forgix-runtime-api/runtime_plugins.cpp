#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"

#include <algorithm>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"

namespace qiz::forgix::runtime_api {

namespace {

constexpr std::string_view runtime_plugin_target = "qiz_forgix_runtime_api::client::runtime_plugin";

// Before the first plugin of a greater order (the scan stops there).
void insert_by_order(std::vector<SharedRuntimePlugin>& plugins, SharedRuntimePlugin plugin) {
  const auto order = plugin->order();
  const auto place = std::ranges::find_if(plugins, [&](const SharedRuntimePlugin& p) { return p->order() > order; });
  plugins.insert(place, std::move(plugin));
}

constexpr std::string_view kClientBuilderName = "apply_client_configuration";
constexpr std::string_view kOperationBuilderName = "apply_operation_configuration";

void push_layer(const RuntimePlugin& plugin, types::ConfigBag& bag) {
  if (auto layer = plugin.config()) bag.push_shared_layer(std::move(*layer));
}

void push_layers(const std::vector<SharedRuntimePlugin>& plugins, types::ConfigBag& bag) {
  for (const auto& plugin : plugins) push_layer(*plugin, bag);
}

// The components of `plugins` merged in order; with `bag`, each plugin's
// layer is pushed before its components are asked for.
RuntimeComponentsBuilder merge(const std::vector<SharedRuntimePlugin>& plugins, std::string_view builder_name,
                               types::ConfigBag* bag) {
  RuntimeComponentsBuilder builder(builder_name);
  for (const auto& plugin : plugins) {
    if (bag) push_layer(*plugin, *bag);
    const auto components = plugin->runtime_components(builder);
    builder.merge_from(*components);
  }
  return builder;
}

}  // namespace

RuntimePlugins& RuntimePlugins::with_client_plugin(SharedRuntimePlugin plugin) {
  forget_merged();
  fixed_components_ = fixed_components_ && plugin->fixed_components();
  insert_by_order(client_plugins_, std::move(plugin));
  return *this;
}

RuntimePlugins& RuntimePlugins::with_operation_plugin(SharedRuntimePlugin plugin) {
  forget_merged();
  fixed_components_ = fixed_components_ && plugin->fixed_components();
  insert_by_order(operation_plugins_, std::move(plugin));
  return *this;
}

void RuntimePlugins::forget_merged() { merged_ = std::make_shared<MergedCache>(); }

RuntimeComponentsBuilder RuntimePlugins::apply_client_configuration(types::ConfigBag& bag) const {
  kelvo::platform::log::log_in(call_span(bag), kelvo::platform::log::Level::Trace, runtime_plugin_target, {},
                               "applying client runtime plugins");
  return merge(client_plugins_, kClientBuilderName, &bag);
}

RuntimeComponentsBuilder RuntimePlugins::apply_operation_configuration(types::ConfigBag& bag) const {
  kelvo::platform::log::log_in(call_span(bag), kelvo::platform::log::Level::Trace, runtime_plugin_target, {},
                               "applying operation runtime plugins");
  return merge(operation_plugins_, kOperationBuilderName, &bag);
}

void RuntimePlugins::push_client_layers(types::ConfigBag& bag) const {
  kelvo::platform::log::log_in(call_span(bag), kelvo::platform::log::Level::Trace, runtime_plugin_target, {},
                               "applying client runtime plugins");
  push_layers(client_plugins_, bag);
}

void RuntimePlugins::push_operation_layers(types::ConfigBag& bag) const {
  kelvo::platform::log::log_in(call_span(bag), kelvo::platform::log::Level::Trace, runtime_plugin_target, {},
                               "applying operation runtime plugins");
  push_layers(operation_plugins_, bag);
}

std::shared_ptr<const MergedComponents> RuntimePlugins::merged_components() const {
  if (!fixed_components_) return nullptr;
  std::lock_guard lock(merged_->mutex);
  if (!merged_->merged) {
    RuntimeComponentsBuilder client = merge(client_plugins_, kClientBuilderName, nullptr);
    RuntimeComponentsBuilder operation = merge(operation_plugins_, kOperationBuilderName, nullptr);
    RuntimeComponentsBuilder both = client;
    both.merge_from(operation);
    auto built = std::move(both).build();
    merged_->merged = std::make_shared<const MergedComponents>(
        MergedComponents{std::move(client), std::move(operation), std::move(built)});
  }
  return merged_->merged;
}

}  // namespace qiz::forgix::runtime_api
