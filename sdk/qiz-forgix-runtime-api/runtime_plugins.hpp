#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/components_build_error.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"

namespace qiz::forgix::runtime_api {

// Both lists' components merged: each list's builder, and the client's with
// the operation's folded in, built.
struct MergedComponents {
  RuntimeComponentsBuilder client;
  RuntimeComponentsBuilder operation;
  std::expected<RuntimeComponents, BuildError> built;
};

// The client's and the operation's plugins, each list sorted by order;
// plugins of equal order keep the order they were added in.
class RuntimePlugins {
 public:
  RuntimePlugins& with_client_plugin(SharedRuntimePlugin plugin);
  RuntimePlugins& with_operation_plugin(SharedRuntimePlugin plugin);

  const std::vector<SharedRuntimePlugin>& client_plugins() const { return client_plugins_; }
  const std::vector<SharedRuntimePlugin>& operation_plugins() const { return operation_plugins_; }

  // Pushes each client plugin's layer onto `bag` and merges its components,
  // in list order, so later plugins win.
  RuntimeComponentsBuilder apply_client_configuration(types::ConfigBag& bag) const;
  // The same for the operation plugins, into a builder of their own.
  RuntimeComponentsBuilder apply_operation_configuration(types::ConfigBag& bag) const;

  // Only the layers of apply_client_configuration and
  // apply_operation_configuration, for use with merged_components().
  void push_client_layers(types::ConfigBag& bag) const;
  void push_operation_layers(types::ConfigBag& bag) const;

  // The components of both lists, merged on first use and shared by every
  // later call, when every plugin's components are fixed; none otherwise.
  // The layers are not part of it: a plugin's layer may change between calls.
  std::shared_ptr<const MergedComponents> merged_components() const;

 private:
  struct MergedCache {
    std::mutex mutex;
    std::shared_ptr<const MergedComponents> merged;
  };

  // A changed list must not see what was merged from the old one, nor a copy
  // made before the change.
  void forget_merged();

  std::vector<SharedRuntimePlugin> client_plugins_;
  std::vector<SharedRuntimePlugin> operation_plugins_;
  bool fixed_components_ = true;
  std::shared_ptr<MergedCache> merged_ = std::make_shared<MergedCache>();
};

}  // namespace qiz::forgix::runtime_api
