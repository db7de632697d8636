#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"

namespace qiz::sdk::yrs::config {

// The service's own layer and components: auth-scheme choice, endpoint
// rules, the standard interceptors and the status-code classifier. Each
// instance has its own endpoint cache, clock-skew record and invocation ids.
class ServiceRuntimePlugin final : public forgix::runtime_api::RuntimePlugin {
 public:
  ServiceRuntimePlugin();

  std::string debug() const override;
  forgix::runtime_api::Order order() const override { return forgix::runtime_api::Order::Defaults; }
  std::optional<forgix::types::FrozenLayer> config() const override { return config_; }
  std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder> runtime_components(
      const forgix::runtime_api::RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  forgix::types::FrozenLayer config_;
  std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder> components_;
};

}  // namespace qiz::sdk::yrs::config
