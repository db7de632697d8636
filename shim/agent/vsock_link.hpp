#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/error.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"

// The link to the guest agent: a Unix socket the VM monitor exposes for the
// guest's vsock device, a one-line handshake, then one ttrpc connection.
namespace kelvo::shim::agent {

inline constexpr std::uint32_t kAgentPort = 1024;

// Two handles onto one ttrpc connection to the agent.
struct AgentClients {
  protocol::TaskClient task;
  protocol::AgentClient agent;
};

// One attempt: connect, handshake, ttrpc client. Waits as long as the peer
// takes; bounding it is the caller's business. Every failure is a ttrpc
// Others error whose text names the step that failed.
platform::Awaitable<platform::ttrpc::TtrpcResult<AgentClients>> connect_agent(std::filesystem::path vsock_path,
                                                                              std::uint32_t port,
                                                                              platform::async::Clock& clock);

// Repeats connect_agent every 50-100 ms until it succeeds or the deadline
// (at most 300 s away) passes.
platform::Awaitable<platform::ttrpc::TtrpcResult<AgentClients>> connect_with_retry(
    std::filesystem::path vsock_path, std::uint32_t port, std::optional<platform::async::TimePoint> deadline,
    platform::async::Clock& clock);

}  // namespace kelvo::shim::agent
