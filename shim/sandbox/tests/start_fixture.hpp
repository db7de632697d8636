// A shim object with fake host networking and a fake VM backend whose vsock
// socket the VM monitor stand-in's relay carries to a guest agent stand-in,
// all on one io_context, with time moved by hand.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "fakes/systemd/private_bus.hpp"
#include "fakes/vm_monitor/vsock_relay.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/manual_time.hpp"
#include "platform/testing/read_caps.hpp"
#include "shim/agent/vsock_link.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/start_sandbox.hpp"
#include "shim/sandbox/tests/fake_host_networking.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"
#include "shim/sandbox/tests/recording_oom_watchers.hpp"
#include "shim/vm/drives/tests/fake_vm_backend.hpp"

namespace kelvo::shim::sandbox::testing {

inline constexpr std::string_view kStartId = "0123456789abcdef0123456789abcdef";
inline const std::string kId(kStartId);
inline constexpr std::string_view kNetns = "/var/run/netns/cni-1";
// An agent script that stops the guest half at its first call, leaving the
// host half's work on record as a failed start.
inline constexpr std::string_view kPolicyRefused =
    R"({"SetSandboxPolicy": {"error": {"code": "INTERNAL", "message": "policy refused"}}})";

class StartFixture : public ::testing::Test {
 protected:
  using Line = platform::testing::LogCapture::Line;

  StartFixture() {
    ::setenv("KELVO_FAKE_GUEST_AGENT", agent_socket_.c_str(), 1);
    std::filesystem::create_directories(dir_ / "etc");
    for (const auto* name : {"etc/passwd", "etc/group"}) (void)platform::fs::write_file(dir_ / name, "");
    make_shim(config::RuntimeConfig{}, true);
    backend_->started.vsock_path = dir_ / "vm.vsock";
    backend_->started.jail_root = dir_ / "jail";
    backend_->started.images_dir = dir_ / "images";
    backend_->started.pid = static_cast<std::uint32_t>(::getpid());
    backend_->started.machine_size = vm::MachineSize{2, 512};
    backend_->started.free_pcie_slots = 10;
    fakes::vm_monitor::start_vsock_relay(io_.get_executor(), backend_->started.vsock_path.native());
  }

  // A shim object of `config`, with the fake VM backend or the real one.
  void make_shim(const config::RuntimeConfig& config, bool fake_backend) {
    if (shim_) shim_->signals.shutdown.cancel();
    shim_.reset();
    KelvoSandboxShim::Environment environment(vm::VmServices(tree_.paths(), blocking_, clock_), oom_watchers_);
    environment.networking = networking_ ? networking_ : std::make_shared<FakeHostNetworking>(network_);
    environment.instance_metadata = instance_metadata_;
    auto created =
        KelvoSandboxShim::create(io_.get_executor(), *shared_types::SandboxId::parse(std::string(kStartId)), nullptr,
                                 "k8s.io", "/run/containerd/containerd.sock", config, std::move(environment));
    if (!created) throw std::runtime_error(created.error().to_string());
    shim_ = std::move(*created);
    if (fake_backend) **shim_->vm.backend->try_lock() = std::make_unique<vm::drives::testing::FakeVmBackend>(backend_);
  }

  ~StartFixture() override {
    shim_->signals.shutdown.cancel();
    shim_->signals.guest_dead.cancel();
    io_.restart();
    io_.poll();
    ::unsetenv("KELVO_FAKE_GUEST_AGENT");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // systemd's stand-in on a private system bus; without it the bus refuses every call.
  void start_systemd(bool with_manager = true) {
    auto bus = fakes::systemd::PrivateBus::start();
    if (!bus) throw std::runtime_error(bus.error().to_string());
    bus_ = std::move(*bus);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    if (!with_manager) return;
    auto started = bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, bus_->dir() / "systemd.jsonl");
    if (!started) throw std::runtime_error(started.error().to_string());
  }
  std::vector<nlohmann::json> systemd_calls() const {
    std::vector<nlohmann::json> calls;
    const auto text =
        platform::fs::read_file(bus_->dir() / "systemd.jsonl", platform::testing::kFileMaxBytes).value_or("");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      calls.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return calls;
  }

  CreatedSandbox created_sandbox(bool network_isolated = false) const {
    CreatedSandbox created;
    created.netns_path = std::string(kNetns);
    created.network_isolated = network_isolated;
    created.throttles.conntrack_limit = 1000;
    created.throttles.dns_packets_per_second = 50;
    created.throttles.ingress_bandwidth = 1000000;
    created.throttles.egress_packets_per_second = 2000;
    created.throttles.rootfs_disk_iops = 300;
    created.vcpu_count = 2;
    created.mem_size_mib = 512;
    created.overlay_mib = 64;
    return created;
  }

  // Both clients of the guest agent stand-in, through the VM monitor's vsock relay.
  agent::AgentClients connect_agent() {
    auto clients = drive(agent::connect_agent(dir_ / "vm.vsock", agent::kAgentPort, clock_));
    if (!clients) throw std::runtime_error(clients.error().to_string());
    return std::move(*clients);
  }

  // The pod's networking as a start leaves it: the TAP device and one host veth's limits.
  HostNetwork host_network() const {
    network::SandboxNetwork record;
    record.tap_name = "tap-01234567";
    record.netns_path = std::string(kNetns);
    HostNetwork host(std::move(record));
    host.guards.push_back(std::make_unique<FakeGuard>(network_, "veth0"));
    return host;
  }

  void set_state(SandboxState state) { **shim_->state->try_lock() = std::move(state); }
  void create(bool network_isolated = false) { set_state(Created{created_sandbox(network_isolated)}); }

  Created& created() { return std::get<Created>(**shim_->state->try_lock()); }

  fakes::guest_agent::testing::AgentProcess start_agent(const std::string& script = "") {
    return fakes::guest_agent::testing::AgentProcess::start(io_, agent_socket_, script, agent_record_);
  }
  std::vector<nlohmann::json> agent_calls() const { return fakes::guest_agent::testing::read_records(agent_record_); }

  // Runs `work` to its end, moving the clock on by `step` whenever every
  // task waits on it (platform/testing/manual_time.hpp); `between` runs
  // before each step.
  template <class T>
  T drive(platform::Awaitable<T> work, platform::async::Duration step = std::chrono::milliseconds(10),
          const std::function<void()>& between = {}) {
    std::optional<T> result;
    auto store = [](platform::Awaitable<T> w, std::optional<T>& out) -> platform::Awaitable<void> {
      out.emplace(co_await std::move(w));
    };
    boost::asio::co_spawn(io_, store(std::move(work), result), boost::asio::detached);
    platform::testing::run_on_manual_time(
        io_, clock_, [&] { return result.has_value(); }, manual_time(step, between));
    return std::move(*result);
  }

  // Runs the io_context and moves the clock on by `step` until `done` holds;
  // `between` runs before each step.
  void run_until(const std::function<bool()>& done, platform::async::Duration step = std::chrono::milliseconds(10),
                 const std::function<void()>& between = {}) {
    platform::testing::run_on_manual_time(io_, clock_, done, manual_time(step, between));
  }

  platform::testing::ManualTime manual_time(platform::async::Duration step, const std::function<void()>& between) {
    return {step, [this] { return !blocking_.idle(); }, between, real_pause_};
  }

  void drive(platform::Awaitable<void> work, platform::async::Duration step = std::chrono::milliseconds(10)) {
    auto done = [](platform::Awaitable<void> w) -> platform::Awaitable<bool> {
      co_await std::move(w);
      co_return true;
    };
    drive(done(std::move(work)), step);
  }

  // StartSandbox of this sandbox with the caller's `timeout`, driven as drive() does.
  SandboxResult<protocol::sandbox_api::StartSandboxResponse> start(
      std::chrono::nanoseconds timeout = {}, platform::async::Duration step = std::chrono::milliseconds(10),
      const std::function<void()>& between = {}) {
    platform::ttrpc::RequestContext context;
    context.timeout = timeout;
    protocol::sandbox_api::StartSandboxRequest request;
    request.set_sandbox_id(std::string(kStartId));
    return drive(start_sandbox(shim_, context, request), step, between);
  }

  std::vector<Line> lines(platform::log::Level level) const {
    std::vector<Line> found;
    for (auto& line : logs_.lines()) {
      if (line.level == level) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> texts(platform::log::Level level) const {
    std::vector<std::string> found;
    for (auto& line : lines(level)) found.push_back(line.target + ": " + line.message);
    return found;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs_.lines()) n += line.message.find(text) != std::string::npos;
    return n;
  }

  std::filesystem::path state_dir() const { return tree_.paths().root() / "run/kelvo-sandbox" / kStartId; }
  std::optional<std::string> state_file(std::string_view name) const {
    auto text = platform::fs::read_file(state_dir() / name, platform::testing::kFileMaxBytes);
    return text ? std::optional(std::move(*text)) : std::nullopt;
  }

  // Real time child processes get to answer before each step.
  std::chrono::milliseconds real_pause_{2};
  platform::testing::LogCapture logs_{"info"};
  platform::testing::HostTree tree_;
  const std::filesystem::path& dir_ = tree_.paths().root();
  std::filesystem::path agent_socket_ = dir_ / "agent.sock";
  std::filesystem::path agent_record_ = dir_ / "agent.jsonl";
  platform::async::ManualClock clock_;
  boost::asio::io_context io_;
  // Joined before io_ goes: a job that outlives its caller still wakes it on io_.
  platform::async::BlockingPool blocking_{2};
  std::shared_ptr<FakeNetworkState> network_ = std::make_shared<FakeNetworkState>();
  // What the next make_shim builds the shim with; none: the fake over network_.
  std::shared_ptr<HostNetworking> networking_;
  std::shared_ptr<vm::drives::testing::FakeBackendState> backend_ =
      std::make_shared<vm::drives::testing::FakeBackendState>();
  std::unique_ptr<fakes::systemd::PrivateBus> bus_;
  // What the next make_shim builds the shim with.
  InstanceMetadataFactory instance_metadata_ = no_instance_metadata();
  std::shared_ptr<RecordingOomWatchers> oom_watchers_ = std::make_shared<RecordingOomWatchers>();
  std::shared_ptr<KelvoSandboxShim> shim_;
};

}  // namespace kelvo::shim::sandbox::testing
