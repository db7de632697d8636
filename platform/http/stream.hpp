#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/connection_info.hpp"

namespace kelvo::platform::http {

// A connected byte stream that carries HTTP/1.1: plain TCP, or TLS over it.
// Cancelling the awaiting task ends a pending read or write with Asio's
// operation_aborted, thrown, as every other wait does.
class Stream {
 public:
  virtual ~Stream() = default;

  // What has arrived, at most `into.size()` bytes; 0 once the peer has closed.
  virtual Awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;

  virtual Awaitable<Result<void>> write_all(std::string_view bytes) = 0;

  // Writes what the stream takes at once, without waiting: how many bytes
  // went, 0 when it would have to wait or has no such way.
  virtual Result<std::size_t> write_now(std::string_view /*bytes*/) { return 0; }

  // Writes what write_now left of the bytes. A stream whose write_now found
  // no room waits for some before it writes again, rather than trying again
  // at once in vain.
  virtual Awaitable<Result<void>> write_rest(std::string_view rest) { return write_all(rest); }

  // The socket a plain TCP stream reads, so that the hottest reads await
  // Asio's read on it directly instead of a coroutine of the stream's around
  // each; none for a stream that changes what it reads.
  virtual boost::asio::ip::tcp::socket* plain_socket() { return nullptr; }

  // True while the peer has neither sent anything nor closed since the last
  // exchange ended, so that the stream may carry another one.
  virtual bool quiet() = 0;

  // Addresses and proxying, as far as the transport knows them.
  virtual ConnectionInfo info() const { return {}; }
};

}  // namespace kelvo::platform::http
