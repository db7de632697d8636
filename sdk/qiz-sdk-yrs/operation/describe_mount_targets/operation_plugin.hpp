#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

inline constexpr std::string_view kOperationName = "DescribeMountTargets";
inline constexpr std::string_view kServiceName = "YRS";

// The operation's layer: serializer, deserializer, auth parameters,
// metadata and signing options. A new one on every call.
forgix::types::FrozenLayer operation_layer();

// The operation's own plugin: its layer, interceptors and retry classifiers.
class DescribeMountTargetsPlugin final : public forgix::runtime_api::RuntimePlugin {
 public:
  std::string debug() const override { return std::string(kOperationName); }
  std::optional<forgix::types::FrozenLayer> config() const override { return operation_layer(); }
  std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder> runtime_components(
      const forgix::runtime_api::RuntimeComponentsBuilder&) const override;
};

}  // namespace qiz::sdk::yrs::describe_mount_targets
