#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cri-proxy/process/process.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"
#include "fakes/cri_server/scripted_cri.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/spawn.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/socket/listening_socket.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::cri_proxy::process::testing {

// The proxy process's core in this test program, on a host tree of its own,
// in front of a stand-in containerd; its standard error goes to a file.
class ProcessFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSandboxId = "isolated0sandbox0000000001";

  ProcessFixture();
  ~ProcessFixture() override;
  void TearDown() override;

  // Starts the core with `args`; its exit status once it returns.
  std::future<int> start(std::vector<std::string> args, std::chrono::system_clock::duration grace = kShutdownGrace);
  // Starts it on the fixture's sockets.
  std::future<int> start_default(std::chrono::system_clock::duration grace = kShutdownGrace) {
    return start({"--listen", listen_path().string(), "--containerd", containerd_socket().string()}, grace);
  }

  // Everything written to standard error so far.
  std::string output() const;
  // Waits (bounded) until standard error holds `text`.
  bool wait_for(std::string_view text) const;

  // containerd lists one sandbox of this runtime, whose shim socket exists,
  // and two containers, one of them in that sandbox.
  void list_one_sandbox(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Takes the next connection to that shim socket once its first request
  // bytes have arrived, without answering: the call is then held here.
  // Invalid when none arrives within the fixture's wait limit.
  platform::fs::UniqueFd hold_shim_call();

  // Waits (bounded) until every task the proxy started has ended.
  bool tasks_ended();

  std::filesystem::path host(std::string_view absolute) const { return tree_.paths()(absolute); }
  std::filesystem::path listen_path() const { return host("/run/kelvo-sandbox/cri/cri-proxy.sock"); }
  std::filesystem::path containerd_socket() const { return host("/containerd.sock"); }
  std::unique_ptr<runtime::v1::RuntimeService::Stub> proxy_runtime() const;

  platform::testing::HostTree tree_;
  std::map<std::string, std::string> variables_;
  ListenerBinder bind_ = bind_listener;
  // A clock that moves only when the test moves it, for a proxy whose time limits must not end anything.
  platform::async::ManualClock still_clock_;
  platform::async::Clock* clock_ = &platform::async::real_clock();
  fakes::cri_server::ScriptedCri containerd_;

 private:
  std::unique_ptr<::grpc::Server> containerd_server_;
  platform::fs::UniqueFd err_;
  std::unique_ptr<platform::async::Runtime> runtime_;
  std::optional<platform::socket::Acceptor> shim_socket_;
  std::mutex tasks_mutex_;
  std::vector<platform::async::TaskHandle> tasks_;
};

// A client context with a deadline that ends a stuck call instead of the test.
std::unique_ptr<::grpc::ClientContext> bounded_context();

}  // namespace kelvo::cri_proxy::process::testing
