// A shim object of a test's own with a fake VM backend, serving the Sandbox
// service over a connected socket pair, and the typed client at its other end.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/server.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_service.hpp"
#include "shim/sandbox/tests/fake_instance_metadata.hpp"
#include "shim/sandbox/tests/recording_oom_watchers.hpp"
#include "shim/vm/drives/tests/fake_vm_backend.hpp"

namespace kelvo::shim::sandbox::testing {

// The id the harness binds its shim object to. A status, create or metrics request carrying
// another id is refused with InvalidArgument, so a test that wants to reach the sandbox's state
// must send this one.
inline constexpr std::string_view kSandboxId = "0123456789abcdef";

class SandboxHarness : public ::testing::Test {
 protected:
  // The shim object gets its fake backend before the service is registered and the connection
  // served, so the first request already finds both. client_ is built from connection_, which
  // therefore has to be filled first.
  SandboxHarness() {
    KelvoSandboxShim::Environment environment(vm::VmServices(tree_.paths(), blocking_, clock_),
                                              std::make_shared<RecordingOomWatchers>());
    environment.instance_metadata = no_instance_metadata();
    auto created =
        KelvoSandboxShim::create(pool_.get_executor(), *shared_types::SandboxId::parse(std::string(kSandboxId)),
                                 nullptr, "k8s.io", "/run/containerd/containerd.sock", config::RuntimeConfig{},
                                 std::move(environment));
    if (!created) throw std::runtime_error(created.error().to_string());
    // The backend goes in through an unchecked try_lock: no connection is served yet, so no
    // request can be holding the lock.
    shim_ = std::move(*created);
    **shim_->vm.backend->try_lock() = std::make_unique<vm::drives::testing::FakeVmBackend>(backend_);
    server_->register_service(protocol::create_sandbox_service(std::make_shared<SandboxService>(shim_, clock_)));
    platform::ttrpc::Socket client_end(pool_.get_executor());
    platform::ttrpc::Socket server_end(pool_.get_executor());
    boost::asio::local::connect_pair(client_end, server_end);
    server_->serve_connection(std::move(server_end));
    connection_.emplace(std::move(client_end));
    client_.emplace(*connection_);
  }

  // Lets go of the client before the connection it was built from. The pool is joined last, since
  // join() waits for outstanding work, and that work may still use the members declared above and
  // below it.
  ~SandboxHarness() override {
    client_.reset();
    connection_.reset();
    shim_->signals.shutdown.cancel();
    server_.reset();
    pool_.join();
  }

  // Runs `work` on the harness's threads and waits for it.
  template <class T>
  T run(platform::Awaitable<T> work) {
    return platform::testing::run_on(pool_.get_executor(), std::move(work));
  }

  // Requests are served on the pool's threads, hence the mutex. nullopt stands for a VM process
  // that is not there.
  void set_vm_pid(std::optional<std::uint32_t> pid) {
    std::lock_guard lock(backend_->mutex);
    backend_->vm_pid = pid;
  }

  // Dereferences try_lock unchecked, so call it only between requests, when no handler can hold
  // the state.
  void set_state(SandboxState state) { **shim_->state->try_lock() = std::move(state); }

  platform::testing::LogCapture logs_;
  platform::testing::HostTree tree_;
  boost::asio::thread_pool pool_{2};
  platform::async::BlockingPool blocking_{1};
  platform::async::ManualClock clock_;
  // Shared with the fake backend inside the shim object, so a change made by set_vm_pid shows in
  // the next reply.
  std::shared_ptr<vm::drives::testing::FakeBackendState> backend_ =
      std::make_shared<vm::drives::testing::FakeBackendState>();
  std::shared_ptr<KelvoSandboxShim> shim_;
  // Optional so that the destructor can end it before joining the pool.
  std::optional<platform::ttrpc::Server> server_{std::in_place, pool_.get_executor()};
  std::optional<platform::ttrpc::Client> connection_;
  std::optional<protocol::SandboxClient> client_;
};

}  // namespace kelvo::shim::sandbox::testing
