#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-sdk-yrs/config/config.hpp"

namespace qiz::sdk::yrs::config {

// One operation's own settings over the client's: every setting of a second
// builder (a region with its signing region) and its components. The
// builder's settings are taken, not copied.
class ConfigOverrideRuntimePlugin final : public forgix::runtime_api::RuntimePlugin {
 public:
  explicit ConfigOverrideRuntimePlugin(ConfigBuilder& overrides);

  std::string debug() const override;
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
