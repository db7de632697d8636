#include "shim/service/tests/shim_fixture.hpp"

#include "build_paths.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"

namespace kelvo::shim::service::testing {

ShimFixture::ShimFixture() { build(nullptr); }

void ShimFixture::build(std::shared_ptr<events::EventPublisher> publisher) {
  release_service();
  if (shim_) shim_->signals.shutdown.cancel();
  shim_.reset();  // its uid lease goes with it
  sandbox::KelvoSandboxShim::Environment environment(vm::VmServices(host_.paths(), pool_, clock_));
  environment.instance_metadata = sandbox::testing::no_instance_metadata();
  auto shim = sandbox::KelvoSandboxShim::create(io_.get_executor(),
                                                *shared_types::SandboxId::parse("0123456789abcdef"),
                                                std::move(publisher), "k8s.io", containerd_address_,
                                                config::RuntimeConfig{}, std::move(environment));
  if (!shim) throw std::runtime_error(shim.error().to_string());
  shim_ = std::move(*shim);
  **shim_->vm.backend->try_lock() = std::make_unique<vm::drives::testing::FakeVmBackend>(backend_);
  images_ = std::make_shared<SandboxImages>();
  build_service();
}

ShimFixture::~ShimFixture() { stop(); }

void ShimFixture::stop() {
  shim_->signals.shutdown.cancel();
  platform::testing::drain(io_);
}

void ShimFixture::publish_to(const std::string& address) {
  auto publisher = run(events::EventPublisher::connect(io_.get_executor(), address));
  if (!publisher) throw std::runtime_error(publisher.error().to_string());
  build(std::make_shared<events::EventPublisher>(std::move(*publisher)));
}

void ShimFixture::use_containerd(const std::string& address) {
  containerd_address_ = address;
  build(shim_->events.publisher);
}

void ShimFixture::start_events(std::vector<std::string> extra) {
  const auto socket = host_.paths()("/events.sock");
  std::vector<std::string> argv{build_paths::kFakeEventsExecutable, "--socket", socket.native(), "--record",
                                events_record_.native()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  events_.emplace(platform::testing::spawn_ready(io_, platform::process::Command(std::move(argv))));
  publish_to(socket.native());
}

void ShimFixture::run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  io_.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached in time");
    io_.run_one_for(std::chrono::milliseconds(10));
  }
}

void ShimFixture::set_state(sandbox::SandboxState state) { **shim_->state->try_lock() = std::move(state); }

void ShimFixture::run_sandbox(const std::string& script) {
  const auto socket = host_.paths()("/agent.sock");
  agent_.emplace(fakes::guest_agent::testing::AgentProcess::start(io_, socket, script, agent_record_, guest_root_));
  auto connected = run(platform::ttrpc::connect_unix(io_.get_executor(), socket.native()));
  if (!connected) throw std::runtime_error(connected.error().to_string());
  platform::ttrpc::Client client(std::move(*connected));
  sandbox::Running running{protocol::TaskClient(client), protocol::AgentClient(client), {}, {}};
  set_state(std::move(running));
}

std::vector<nlohmann::json> ShimFixture::agent_records() const {
  return fakes::guest_agent::testing::read_records(agent_record_);
}

std::vector<nlohmann::json> ShimFixture::events_records() const {
  return fakes::guest_agent::testing::read_records(events_record_);
}

std::vector<nlohmann::json> ShimFixture::agent_calls(std::string_view method) const {
  std::vector<nlohmann::json> calls;
  for (auto& record : agent_records()) {
    if (record["method"] == method) calls.push_back(std::move(record));
  }
  return calls;
}

bool ShimFixture::logged(platform::log::Level level, std::string_view text) const {
  for (const auto& line : logs_.lines()) {
    if (line.level == level && line.message == text) return true;
  }
  return false;
}

std::string event_bytes(const nlohmann::json& record) {
  const std::string hex = record["value_hex"];
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

platform::ttrpc::RequestContext request_context(std::chrono::nanoseconds timeout) {
  platform::ttrpc::RequestContext context;
  context.timeout = timeout;
  return context;
}

}  // namespace kelvo::shim::service::testing
