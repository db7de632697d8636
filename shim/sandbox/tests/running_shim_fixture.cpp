/*
 * Gives tests a real KelvoSandboxShim whose VM backend is a fake, with optional helper processes
 * for the guest agent and the events service. build() creates the shim and is run again whenever
 * the publisher or the containerd address changes, as both are fixed at creation. run_sandbox()
 * then puts the shim into the Running state with clients connected to a fake agent, without going
 * through a start. The processes write records that the query methods read back.
 */
#include "shim/sandbox/tests/running_shim_fixture.hpp"

#include "build_paths.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"
#include "shim/sandbox/tests/recording_oom_watchers.hpp"

namespace kelvo::shim::sandbox::testing {

RunningShimFixture::RunningShimFixture() { build(nullptr); }

// Replaces the shim, if there is one, by a new one with the same id. What depends on the old shim
// is released first and built again only once the new shim has its fake backend.
void RunningShimFixture::build(std::shared_ptr<events::EventPublisher> publisher) {
  release_dependents();
  if (shim_) shim_->signals.shutdown.cancel();
  shim_.reset();  // its uid lease goes with it
  KelvoSandboxShim::Environment environment(vm::VmServices(host_.paths(), pool_, clock_),
                                            std::make_shared<RecordingOomWatchers>());
  environment.instance_metadata = no_instance_metadata();
  auto shim = KelvoSandboxShim::create(io_.get_executor(), *shared_types::SandboxId::parse("0123456789abcdef"),
                                       std::move(publisher), "k8s.io", containerd_address_, config::RuntimeConfig{},
                                       std::move(environment));
  if (!shim) throw std::runtime_error(shim.error().to_string());
  // The backend that create() made is swapped for the fake before anything can use it.
  shim_ = std::move(*shim);
  **shim_->vm.backend->try_lock() = std::make_unique<vm::drives::testing::FakeVmBackend>(backend_);
  build_dependents();
}

RunningShimFixture::~RunningShimFixture() { stop(); }

// Draining after the cancel lets tasks that wait for the shutdown finish while the io_context and
// the other members still exist.
void RunningShimFixture::stop() {
  shim_->signals.shutdown.cancel();
  platform::testing::drain(io_);
}

void RunningShimFixture::publish_to(const std::string& address) {
  auto publisher = run(events::EventPublisher::connect(io_.get_executor(), address));
  if (!publisher) throw std::runtime_error(publisher.error().to_string());
  build(std::make_shared<events::EventPublisher>(std::move(*publisher)));
}

// build() takes the publisher by value, so it stays alive while the old shim that held it is
// dropped.
void RunningShimFixture::use_containerd(const std::string& address) {
  containerd_address_ = address;
  build(shim_->events.publisher);
}

void RunningShimFixture::start_events(std::vector<std::string> extra) {
  const auto socket = host_.paths()("/events.sock");
  std::vector<std::string> argv{build_paths::kFakeEventsExecutable, "--socket", socket.native(), "--record",
                                events_record_.native()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The process has to be up before publish_to() connects to its socket.
  events_.emplace(platform::testing::spawn_ready(io_, platform::process::Command(std::move(argv))));
  publish_to(socket.native());
}

void RunningShimFixture::run_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An io_context that ran out of work stays stopped and would run nothing more without this.
  io_.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached in time");
    // Waits at most 10 ms for a handler, so `done` and the deadline are checked again even when
    // nothing happens.
    io_.run_one_for(std::chrono::milliseconds(10));
  }
}

// Expects that nobody holds the state lock, as the result of try_lock is not checked.
void RunningShimFixture::set_state(SandboxState state) { **shim_->state->try_lock() = std::move(state); }

void RunningShimFixture::run_sandbox(const std::string& script) {
  const auto socket = host_.paths()("/agent.sock");
  agent_.emplace(fakes::guest_agent::testing::AgentProcess::start(io_, socket, script, agent_record_, guest_root_));
  auto connected = run(platform::ttrpc::connect_unix(io_.get_executor(), socket.native()));
  if (!connected) throw std::runtime_error(connected.error().to_string());
  // Both clients in the Running state share this one connection.
  platform::ttrpc::Client client(std::move(*connected));
  Running running{protocol::TaskClient(client), protocol::AgentClient(client), {}, {}};
  set_state(std::move(running));
}

std::vector<nlohmann::json> RunningShimFixture::agent_records() const {
  return fakes::guest_agent::testing::read_records(agent_record_);
}

std::vector<nlohmann::json> RunningShimFixture::events_records() const {
  return fakes::guest_agent::testing::read_records(events_record_);
}

std::vector<nlohmann::json> RunningShimFixture::agent_calls(std::string_view method) const {
  std::vector<nlohmann::json> calls;
  // agent_records() returns a fresh vector, so moving records out of it loses nothing.
  for (auto& record : agent_records()) {
    if (record["method"] == method) calls.push_back(std::move(record));
  }
  return calls;
}

// Matches the level and the whole message, not a part of it.
bool RunningShimFixture::logged(platform::log::Level level, std::string_view text) const {
  for (const auto& line : logs_.lines()) {
    if (line.level == level && line.message == text) return true;
  }
  return false;
}

}  // namespace kelvo::shim::sandbox::testing
