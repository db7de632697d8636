/*
 * Writes guest text to the shim's log in two ways: a coroutine relays the agent's log stream
 * record by record, and a plain function dumps one boot diagnostic as a block. Both clean the text
 * before it is logged. An optional limiter that counts bytes holds back the relay, while a byte
 * cap bounds the dump.
 */
#include "shim/sandbox/agent_logs.hpp"

#include <string>

#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"
#include "protocol/sanitize.hpp"
#include "shared-types/unicode.hpp"
#include "shim/sandbox/log_target.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sr = qiz::sandboxruntime;

log::Level level_of(std::string_view level) {
  if (level == "ERROR") return log::Level::Error;
  if (level == "WARN") return log::Level::Warn;
  return log::Level::Info;
}

void relay(const sr::LogEntry& record, const std::optional<throttle::Limiter>& limiter) {
  const std::uint64_t bytes = record.message().size();
  // The charge is the raw message length, without the "[agent] " prefix. A refused record is lost,
  // not delayed.
  if (limiter && !limiter->bucket->try_acquire(bytes)) {
    limiter->stats->count_drop(bytes);
    return;
  }
  log::log(level_of(record.level()), kShimLogTarget, "[agent] {}", protocol::sanitize_control_chars(record.message()));
}

platform::Awaitable<void> relay_stream(protocol::AgentClient agent, std::optional<throttle::Limiter> limiter) {
  auto stream = co_await agent.stream_agent_logs(protocol::Context(), sr::StreamAgentLogsRequest());
  if (!stream) co_return;
  for (;;) {
    auto record = co_await stream->recv();
    // An error from recv and an empty record at the end of the stream both finish the relay.
    if (!record || !*record) co_return;
    relay(**record, limiter);
  }
}

// Each line as "\n  " and its characters: printable ASCII and TAB kept,
// anything else one space. A final newline ends the last line, it opens none.
std::string indented_block(std::string_view text) {
  std::string block;
  // For example "a\r\nb\n" becomes "\n  a\n  b": after the last newline start equals the size, 5,
  // and the loop ends. Empty text gives an empty block.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    block += "\n  ";
    while (!line.empty()) {
      const auto c = shared_types::decode_utf8(line);
      // The loop ends only if each decode reports a size of at least 1, for invalid bytes too.
      line.remove_prefix(c.size);
      const bool kept = c.valid && (c.code_point == '\t' || (c.code_point >= 0x20 && c.code_point <= 0x7E));
      block += kept ? static_cast<char>(c.code_point) : ' ';
    }
    start = end + 1;
  }
  return block;
}

}  // namespace

platform::Awaitable<void> stream_agent_logs(protocol::AgentClient agent, platform::async::CancellationToken guest_dead,
                                            std::optional<throttle::Limiter> limiter) {
  // The relay loop does not know the token; wrapping it here is what ends a recv that is still
  // waiting for a record.
  co_await platform::async::until_cancelled(guest_dead, relay_stream(std::move(agent), std::move(limiter)));
}

void log_boot_diagnostic(std::string_view label, std::string_view short_id, std::string_view text, std::size_t cap) {
  const std::string_view cut = shared_types::utf8_prefix(text, {.max_bytes = cap});
  std::string block = indented_block(cut);
  // The indent adds bytes, so text within the cap can still give too long a block: 2000 lines of
  // "x\n" are 4000 bytes, but their block is 8000 and is cut to a cap of 4096.
  const bool block_cut = block.size() > cap;
  // The block is pure ASCII, so a cut at any byte cannot split a character.
  if (block_cut) block.resize(cap);
  if (cut.size() == text.size() && !block_cut) {
    log::info(kShimLogTarget, "{}: sandbox_id={}{}", label, short_id, block);
  } else {
    log::info(kShimLogTarget, "{}: sandbox_id={} truncated_from_bytes={}{}", label, short_id, text.size(), block);
  }
}

}  // namespace kelvo::shim::sandbox
