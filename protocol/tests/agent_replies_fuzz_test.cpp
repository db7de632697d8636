// Any bytes as the guest agent's side of a connection: the typed client's
// unary calls and log stream decode whatever arrives, and the log text that
// reaches the shim's log is free of control characters and valid UTF-8. The
// agent runs under the sandbox's control, so nothing it sends may crash or
// hang the shim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "platform/async/clock.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/sanitize.hpp"
#include "shared-types/unicode.hpp"

namespace {

namespace asio = boost::asio;
namespace ttrpc = kelvo::platform::ttrpc;
namespace sr = kelvo::protocol::sr;
using kelvo::platform::Awaitable;
using kelvo::protocol::AgentClient;
using kelvo::protocol::Context;

void check_log_text(const std::string& text) {
  const std::string shown = kelvo::protocol::sanitize_control_chars(text);
  if (!kelvo::shared_types::is_valid_utf8(shown)) std::abort();
  for (const unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

Awaitable<void> unary_calls(AgentClient agent) {
  (void)co_await agent.setup_sandbox(Context(), sr::SetupSandboxRequest());
  (void)co_await agent.get_storage_stats(Context(), sr::GetStorageStatsRequest());
}

Awaitable<void> read_agent_logs(AgentClient agent) {
  auto logs = co_await agent.stream_agent_logs(Context(), sr::StreamAgentLogsRequest());
  if (!logs) co_return;
  for (;;) {
    auto entry = co_await logs->recv();
    if (!entry || !*entry) co_return;
    check_log_text((*entry)->level());
    check_log_text((*entry)->message());
  }
}

// The agent's side sends `bytes` as they are.
void run_against_agent(std::string bytes) {
  asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  ttrpc::Socket agent_end(io);
  ttrpc::Socket shim_end(io);
  asio::local::connect_pair(agent_end, shim_end);
  {
    AgentClient agent(ttrpc::Client(std::move(shim_end), clock));
    asio::co_spawn(io, unary_calls(agent), asio::detached);
    asio::co_spawn(io, read_agent_logs(agent), asio::detached);
  }
  asio::co_spawn(io, ttrpc::testing::send_then_drain(agent_end, std::move(bytes)), asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_against_agent(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
