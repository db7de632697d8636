#pragma once

#include <memory>
#include <string>

#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-sdk-yrs/config/config.hpp"

namespace qiz::sdk::yrs {

// The file-system service client: its configuration and the client plugins
// every operation applies before its own. Copies share one client.
class Client {
 public:
  // Stops the program on a configuration that cannot make a client (no
  // behaviour version, a failed validation): the caller's programming error.
  static Client from_conf(config::Config config);

  const config::Config& config() const { return state_->config; }
  const forgix::runtime_api::RuntimePlugins& runtime_plugins() const { return state_->plugins; }
  // "yrs", or "yrs-" and the region.
  const std::string& retry_partition() const { return state_->retry_partition; }

 private:
  struct State {
    config::Config config;
    forgix::runtime_api::RuntimePlugins plugins;
    std::string retry_partition;
  };
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace qiz::sdk::yrs
