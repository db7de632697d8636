/*
 * Opens a Unix socket, sends a one-line CONNECT request, reads a one-line reply and, once
 * check_reply accepts it, hands the same socket to a ttrpc client. connect_agent makes one such
 * attempt and stops at the first step that fails. connect_with_retry runs a loop of attempts under
 * a time limit; the loop itself ends only on success. The clock is passed by reference throughout,
 * so it must outlive these coroutines.
 */
#include "shim/agent/vsock_link.hpp"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "crypto/bindings/rand.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"
#include "platform/socket/stream_connect.hpp"
#include "shim/agent/handshake_reply.hpp"

namespace kelvo::shim::agent {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Awaitable;
using platform::async::Clock;
using platform::async::Duration;
using platform::async::TimePoint;
using platform::ttrpc::TtrpcError;
using platform::ttrpc::TtrpcResult;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kVsockLinkLogTarget = "kelvo_sandbox_shim::vsock";

constexpr Duration kRetryBase = 50ms;
constexpr Duration kRetryJitter = 50ms;
constexpr Duration kDeadlineCap = 300s;
constexpr Duration kWarningInterval = 5s;

TtrpcError failure(std::string_view step, std::string_view text) {
  return TtrpcError::others(fmt::format("{}: {}", step, text));
}

// The reply line: bytes up to and including the first newline, or up to the
// end of stream.
Awaitable<TtrpcResult<std::string>> read_reply_line(Socket& socket) {
  ReplyLine reply;
  // Holds one read at a time. The line builds up in reply, whose room() caps the next read so that
  // the total stays within kReplyLimit.
  std::array<char, kReplyLimit> buffer;
  for (;;) {
    auto room = asio::buffer(buffer.data(), reply.room());
    auto [error, count] = co_await socket.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    // The bytes are added before the error is looked at, so a completed line wins over an error.
    const auto progress = reply.add(std::string_view(buffer.data(), count));
    // End of stream without a newline also ends the loop; check_reply then judges the partial
    // line.
    if (progress == ReplyLine::Progress::Complete || error == asio::error::eof) break;
    if (error) co_return std::unexpected(failure("read response", platform::os_error_text(error)));
    if (progress == ReplyLine::Progress::TooLong) co_return std::unexpected(reply_too_long());
  }
  co_return reply.text();
}

// A fresh uniform draw in [0, 1) for the retry jitter.
double unit_draw() {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::bindings::rand::fill(bytes)) return 0.0;  // no jitter beats no retry
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  // The top 53 bits fit a double exactly, so the largest result is (2^53 - 1) / 2^53, still below
  // 1. A value of 2^63 gives 2^52 * 2^-53 = 0.5.
  return static_cast<double>(value >> 11) * 0x1.0p-53;
}

// A draw of 0.5 waits 50 + 25 = 75 ms; a failed draw counts as 0 and waits 50 ms.
Duration retry_wait() { return kRetryBase + std::chrono::duration_cast<Duration>(kRetryJitter * unit_draw()); }

Awaitable<TtrpcResult<AgentClients>> retry_until_connected(std::filesystem::path vsock_path, std::uint32_t port,
                                                           Clock& clock) {
  // Empty until the first failure, which is therefore logged at once. Later failures are logged
  // only when 5 s have passed since the last warning.
  std::optional<TimePoint> last_warning;
  for (;;) {
    auto attempt = co_await connect_agent(vsock_path, port, clock);
    if (attempt) co_return attempt;
    const Duration wait = retry_wait();
    const TimePoint now = clock.now();
    if (!last_warning || now - *last_warning >= kWarningInterval) {
      platform::log::warn(kVsockLinkLogTarget, "vsock: agent not ready, retrying in {}: {}",
                          platform::duration_text(wait), attempt.error().to_string());
      last_warning = now;
    }
    co_await clock.sleep(wait);
  }
}

}  // namespace

Awaitable<TtrpcResult<AgentClients>> connect_agent(std::filesystem::path vsock_path, std::uint32_t port, Clock& clock) {
  auto connected =
      co_await platform::socket::connect_unix_stream(co_await asio::this_coro::executor, vsock_path.native());
  if (!connected) {
    co_return std::unexpected(failure("connect to vsock UDS", platform::os_error_text(connected.error())));
  }
  Socket socket = std::move(*connected);

  // Kept in a local because asio::buffer only points at the text, which must live until the write
  // completes.
  const std::string request = fmt::format("CONNECT {}\n", port);
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(failure("send CONNECT", platform::os_error_text(write_error)));

  auto line = co_await read_reply_line(socket);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (auto accepted = check_reply(*line); !accepted) co_return std::unexpected(std::move(accepted.error()));

  platform::ttrpc::Client client(std::move(socket), clock);
  AgentClients clients{protocol::TaskClient(client), protocol::AgentClient(client)};
  co_return clients;
}

Awaitable<TtrpcResult<AgentClients>> connect_with_retry(std::filesystem::path vsock_path, std::uint32_t port,
                                                        std::optional<TimePoint> deadline, Clock& clock) {
  // The cap holds even without a deadline: one 20 s away leaves 20 s, one 600 s away leaves 300 s.
  TimePoint until = clock.now() + kDeadlineCap;
  if (deadline && *deadline < until) until = *deadline;
  auto attempts = retry_until_connected(std::move(vsock_path), port, clock);
  auto outcome = co_await platform::async::with_timeout(clock, until - clock.now(), std::move(attempts));
  // The outer result fails when time runs out; the reasons of the single attempts are then found
  // only in the log.
  if (!outcome)
    co_return std::unexpected(TtrpcError::others("vsock connect: deadline exceeded while waiting for agent"));
  co_return std::move(*outcome);
}

}  // namespace kelvo::shim::agent
