// A shim object whose VM backend is the fake one, with the guest agent
// stand-in behind a running sandbox when a test wants one; the fixtures of
// what is built over the shim object (the services, the image loading) derive
// from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/vm/drives/tests/fake_vm_backend.hpp"

namespace kelvo::shim::sandbox::testing {

class RunningShimFixture : public ::testing::Test {
 protected:
  RunningShimFixture();
  ~RunningShimFixture() override;

  template <class T>
  T run(platform::Awaitable<T> work) {
    return platform::testing::run(io_, std::move(work));
  }

  // Runs the io context until `done` holds; throws after 10 s.
  void run_until(const std::function<bool()>& done);
  // Builds the shim object (and what is built over it) anew, publishing to the events service at `address`.
  void publish_to(const std::string& address);
  // Builds the shim object (and what is built over it) anew, with containerd at `address`.
  void use_containerd(const std::string& address);
  // Starts the events stand-in, with `extra` arguments, and publishes to it.
  void start_events(std::vector<std::string> extra = {});
  void set_state(SandboxState state);
  // Starts the guest agent stand-in with `script` and makes the sandbox Running with clients connected to it.
  void run_sandbox(const std::string& script = "");
  std::vector<nlohmann::json> agent_records() const;
  std::vector<nlohmann::json> events_records() const;
  // Records of the task service's methods only (the stand-in records every call).
  std::vector<nlohmann::json> agent_calls(std::string_view method) const;

  bool logged(platform::log::Level level, std::string_view text) const;

  platform::testing::LogCapture logs_;
  platform::testing::HostTree host_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  // Wall time starts at the real time: containerd's collector drops a lease
  // whose "containerd.io/gc.expire", dated from this clock, has passed by its own.
  platform::async::ManualClock clock_{platform::async::TimePoint{} + std::chrono::hours(1),
                                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  std::shared_ptr<vm::drives::testing::FakeBackendState> backend_ =
      std::make_shared<vm::drives::testing::FakeBackendState>();
  std::shared_ptr<KelvoSandboxShim> shim_;
  std::filesystem::path agent_record_ = host_.paths()("/agent.jsonl");
  std::filesystem::path events_record_ = host_.paths()("/events.jsonl");
  // Where the guest agent stand-in applies WriteFile calls; none when empty.
  std::filesystem::path guest_root_;
  std::optional<fakes::guest_agent::testing::AgentProcess> agent_;
  std::optional<platform::process::Child> events_;
  std::string containerd_address_ = "/run/containerd/containerd.sock";

  // What a derived fixture builds over shim_: released before the shim
  // object is built anew, and built again after.
  virtual void release_dependents() {}
  virtual void build_dependents() {}
  // Ends the shim object's work and runs what it leaves to its end; the
  // destructor calls it after a derived fixture's has.
  void stop();

 private:
  void build(std::shared_ptr<events::EventPublisher> publisher);
};

}  // namespace kelvo::shim::sandbox::testing
