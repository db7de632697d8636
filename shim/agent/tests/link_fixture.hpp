/*
 * Gives the agent link tests an io_context, a manual clock, captured logs and a temporary
 * directory for the sockets and the agent's record file. A test starts the relay and the agent
 * only if it needs them, then launches coroutines with start() or run(). Nothing progresses until
 * the test itself runs the io_context.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/guest_agent/testing/agent_process.hpp"
#include "fakes/vm_monitor/vsock_relay.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "shim/agent/tests/step_clock.hpp"

namespace kelvo::shim::agent::testing {

// A VM as the agent link sees it: the VM monitor stand-in's vsock socket,
// relayed to a guest agent stand-in, and a clock that moves by hand.
class LinkFixture : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the path is ready. The 1 replaces a
  // value left by an earlier test in the same process.
  LinkFixture() { ::setenv("KELVO_FAKE_GUEST_AGENT", agent_socket_.c_str(), 1); }

  void start_relay() { fakes::vm_monitor::start_vsock_relay(io_.get_executor(), vsock_.native()); }

  fakes::guest_agent::testing::AgentProcess start_agent(const std::string& script = "") {
    return fakes::guest_agent::testing::AgentProcess::start(io_, agent_socket_, script, record_);
  }

  std::vector<nlohmann::json> records() const { return fakes::guest_agent::testing::read_records(record_); }

  // Starts `work` on the io_context; its result lands in `into`.
  template <class T>
  void start(platform::Awaitable<T> work, std::optional<T>& into) {
    // The coroutine outlives this lambda object, so it takes its state as parameters and captures
    // nothing. `into` must stay alive until the work ends. An exception from the work is discarded
    // by detached and leaves `into` empty.
    auto store = [](platform::Awaitable<T> w, std::optional<T>& out) -> platform::Awaitable<void> {
      out.emplace(co_await std::move(w));
    };
    boost::asio::co_spawn(io_, store(std::move(work), into), boost::asio::detached);
  }

  template <class T>
  T run(platform::Awaitable<T> work) {
    std::optional<T> result;
    start(std::move(work), result);
    // If no result arrives, run_until throws after 20 seconds of real time.
    run_until(io_, [&] { return result.has_value(); });
    return std::move(*result);
  }

  std::size_t count(platform::log::Level level, std::string_view target, std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : logs_.lines()) {
      if (line.level == level && line.target == target && line.message.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  platform::testing::LogCapture logs_{"debug"};
  StepClock clock_;  // outlives the coroutines the io_context destroys
  boost::asio::io_context io_;
  platform::testing::HostTree tree_;
  // Declared after tree_, whose root it names, and before the paths built from it; members are
  // initialised in this order.
  const std::filesystem::path& dir_ = tree_.paths().root();
  std::filesystem::path agent_socket_ = dir_ / "agent.sock";
  std::filesystem::path vsock_ = dir_ / "vm.vsock";
  std::filesystem::path record_ = dir_ / "agent.jsonl";
};

}  // namespace kelvo::shim::agent::testing
