#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shim/throttle/throttle_limiters.hpp"

// Text from the guest, made safe and written into the shim's log.
namespace kelvo::shim::sandbox {

// Boot diagnostic labels and their caps in bytes.
inline constexpr std::size_t kCriticalChainCap = 4096;
inline constexpr std::size_t kBlameCap = 8192;
inline constexpr std::size_t kJournalCap = 65536;

// Relays the guest agent's StreamAgentLogs records as "[agent] <message>" at
// the record's level ("ERROR", "WARN", anything else info), control
// characters replaced, until `guest_dead` is cancelled or the stream ends or
// fails, which ends it silently. With a `limiter`, a record it refuses
// (for the message's length in bytes) is only counted as dropped.
platform::Awaitable<void> stream_agent_logs(protocol::AgentClient agent, platform::async::CancellationToken guest_dead,
                                            std::optional<throttle::Limiter> limiter);

// Logs a multi-line diagnostic `text` from the guest under "<label>:
// sandbox_id=<short_id>" as an indented block of printable ASCII, at most
// `cap` bytes of text and of block; a cut is told with truncated_from_bytes.
void log_boot_diagnostic(std::string_view label, std::string_view short_id, std::string_view text, std::size_t cap);

}  // namespace kelvo::shim::sandbox
