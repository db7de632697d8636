#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-types/layer.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Where a plugin sits among the others; compared as numbers.
enum class Order : unsigned { Defaults = 0, Overrides = 1, NestedComponents = 2 };

// Contributes a config layer and components to the operations it configures.
class RuntimePlugin {
 public:
  virtual ~RuntimePlugin() = default;
  virtual std::string debug() const = 0;
  virtual Order order() const { return Order::Overrides; }
  virtual std::optional<types::FrozenLayer> config() const { return std::nullopt; }
  // A builder to merge into `current`: one the plugin keeps, or a new one.
  virtual std::shared_ptr<const RuntimeComponentsBuilder> runtime_components(
      const RuntimeComponentsBuilder& current) const {
    (void)current;
    return RuntimeComponentsBuilder::empty();
  }
  // True when runtime_components gives the same components on every call,
  // whatever `current` holds: an operation may then merge them once.
  virtual bool fixed_components() const { return false; }
};

using SharedRuntimePlugin = types::SharedHandle<RuntimePlugin, "SharedRuntimePlugin">;

// A plugin of fixed parts.
class StaticRuntimePlugin final : public RuntimePlugin {
 public:
  StaticRuntimePlugin& with_config(types::FrozenLayer config);
  StaticRuntimePlugin& with_runtime_components(RuntimeComponentsBuilder components);
  StaticRuntimePlugin& with_order(Order order);

  // RuntimePlugin
  std::string debug() const override;
  Order order() const override { return order_.value_or(Order::Overrides); }
  std::optional<types::FrozenLayer> config() const override { return config_; }
  std::shared_ptr<const RuntimeComponentsBuilder> runtime_components(
      const RuntimeComponentsBuilder& current) const override;
  bool fixed_components() const override { return true; }

 private:
  std::optional<types::FrozenLayer> config_;
  std::shared_ptr<const RuntimeComponentsBuilder> runtime_components_;
  std::optional<Order> order_;
};

std::string debug_text(Order order);

}  // namespace qiz::forgix::runtime_api
