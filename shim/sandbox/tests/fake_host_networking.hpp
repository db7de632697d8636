// Host networking for sandbox tests: records every call in order and fails,
// blocks or answers as a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/async/cancellation.hpp"
#include "shim/sandbox/host_networking.hpp"

namespace kelvo::shim::sandbox::testing {

// Shared between a test, the fake and its guards: the test sets the answers and reads what was
// recorded. Lock the mutex for access while calls may be running.
struct FakeNetworkState {
  // Comparable as a whole, so a test can check a complete set-up in one expectation.
  struct Setup {
    std::string tap_name;
    std::string netns_path;
    uid_t owner_uid;
    gid_t owner_gid;
    std::uint64_t dns_packets_per_second;
    friend bool operator==(const Setup&, const Setup&) = default;
  };

  mutable std::mutex mutex;
  // Set-ups are kept here and do not appear in events.
  std::vector<Setup> setups;
  // "install <veth> <limit> <sandbox id>", "release <veth>", "cleanup <tap> <netns>", "portforward <netns>",
  // in call order.
  std::vector<std::string> events;

  // What the set-up answers.
  std::optional<platform::Error> setup_error;
  // Returned as they are; link_name then turns an index into a name.
  std::vector<std::uint32_t> host_veth_indexes;
  network::MacAddress mac{2, 66, 172, 17, 0, 5};
  std::map<std::uint32_t, std::string> link_names;  // otherwise "veth<index>"
  // Takes precedence over link_names for the same index.
  std::map<std::uint32_t, platform::Error> link_errors;
  // With 2, the first install succeeds and the second fails. Unset, it equals no count, so nothing
  // fails.
  std::optional<std::size_t> failing_install;  // 1-based
  std::optional<platform::Error> cleanup_error;
  std::optional<platform::Error> port_forward_error;
  // While set and not cancelled, the set-up waits for it.
  std::optional<platform::async::CancellationToken> setup_gate;
  // Tells a test that the set-up has been recorded and has come to its gate, so that it can act
  // while the call is held there.
  bool setup_waiting = false;

  // Empties the list, so the next call returns just what happened since this one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // Locks the mutex itself. Code that already holds it must append to events directly, as
  // std::mutex cannot be locked twice by one thread.
  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Shares ownership of the state, so a release can be recorded even after the networking object is
// gone. Destroying a guard records nothing; only release() does.
class FakeGuard final : public ConnectionLimitGuard {
 public:
  FakeGuard(std::shared_ptr<FakeNetworkState> state, std::string veth)
      : state_(std::move(state)), veth_(std::move(veth)) {}
  platform::Awaitable<void> release() override {
    state_->record("release " + veth_);
    co_return;
  }

 private:
  std::shared_ptr<FakeNetworkState> state_;
  std::string veth_;
};

class FakeHostNetworking final : public HostNetworking {
 public:
  explicit FakeHostNetworking(std::shared_ptr<FakeNetworkState> state) : state_(std::move(state)) {}

  platform::Awaitable<platform::Result<network::NetworkSetupResult>> setup(
      network::SetupArguments arguments) override {
    // Copied under the lock and awaited after the lock is gone. Holding the mutex across the wait
    // would block the test and other calls, and the coroutine might resume on another thread,
    // which may not unlock it.
    std::optional<platform::async::CancellationToken> gate;
    {
      std::lock_guard lock(state_->mutex);
      state_->setups.push_back({arguments.tap_name, arguments.netns_path, arguments.owner_uid, arguments.owner_gid,
                                arguments.dns_packets_per_second});
      gate = state_->setup_gate;
      state_->setup_waiting = gate.has_value();
    }
    if (gate) co_await gate->cancelled();
    std::lock_guard lock(state_->mutex);
    state_->setup_waiting = false;
    // Read after the gate, so a test can still choose the answer while the set-up waits.
    if (state_->setup_error) co_return std::unexpected(*state_->setup_error);
    network::NetworkSetupResult result;
    result.network.tap_name = arguments.tap_name;
    result.network.netns_path = arguments.netns_path;
    result.network.mac = state_->mac;
    result.host_veth_indexes = state_->host_veth_indexes;
    co_return result;
  }

  platform::Awaitable<platform::Result<std::string>> link_name(std::uint32_t index) override {
    std::lock_guard lock(state_->mutex);
    // The error is looked up first, then a given name; otherwise index 7 becomes "veth7".
    if (auto error = state_->link_errors.find(index); error != state_->link_errors.end()) {
      co_return std::unexpected(error->second);
    }
    auto name = state_->link_names.find(index);
    co_return name != state_->link_names.end() ? name->second : fmt::format("veth{}", index);
  }

  platform::Awaitable<platform::Result<std::unique_ptr<ConnectionLimitGuard>>> install_connection_limit(
      std::string host_veth, std::uint32_t limit, shared_types::SandboxId sandbox_id) override {
    std::lock_guard lock(state_->mutex);
    // Recorded before the failure check, so a refused install is in the events too.
    state_->events.push_back(fmt::format("install {} {} {}", host_veth, limit, sandbox_id.full()));
    // The count goes up on each call, whether or not a failure is set.
    if (state_->failing_install == ++installs_) co_return std::unexpected(platform::Error("iptables refused"));
    co_return std::make_unique<FakeGuard>(state_, std::move(host_veth));
  }

  platform::Awaitable<platform::Result<void>> cleanup(std::string tap_name, std::string netns_path,
                                                      network::PodInterface pod_interface) override {
    std::lock_guard lock(state_->mutex);
    // Recorded even if the clean-up then fails. The suffix appears only when the pod interface is
    // kept.
    state_->events.push_back(fmt::format("cleanup {} {}{}", tap_name, netns_path,
                                         pod_interface == network::PodInterface::Keep ? " keeping eth0" : ""));
    if (state_->cleanup_error) co_return std::unexpected(*state_->cleanup_error);
    co_return platform::Result<void>();
  }

  // The cancellation token is ignored.
  platform::Awaitable<platform::Result<portforward::PortForward>> start_port_forward(
      const network::SandboxNetwork& network, platform::async::CancellationToken) override {
    std::lock_guard lock(state_->mutex);
    state_->events.push_back(fmt::format("portforward {}", network.netns_path));
    if (state_->port_forward_error) co_return std::unexpected(*state_->port_forward_error);
    co_return portforward::PortForward({});
  }

 private:
  std::shared_ptr<FakeNetworkState> state_;
  // Belongs to this object, not to the shared state, so a second fake on the same state counts
  // from zero. Changed under the state's mutex.
  std::size_t installs_ = 0;
};

}  // namespace kelvo::shim::sandbox::testing
