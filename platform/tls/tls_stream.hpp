// The TLS client over a transport, as coroutines: handshake, read, write and
// close_notify. One reader and one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/tls/client.hpp"
#include "platform/tls/transport.hpp"

namespace kelvo::platform::tls {

// What a handshake that meets the end of the stream fails with.
inline constexpr std::string_view kHandshakeEof = "tls handshake eof";

class TlsStream {
 public:
  // Runs the handshake over `transport`. Refusals read "<what> (sent alert
  // <name>)", the server's alerts "peer sent alert <name>".
  static Awaitable<Result<TlsStream>> connect(std::unique_ptr<Transport> transport, ClientConfig config);

  // Application data, at most `into.size()` bytes; 0 after the server's
  // close_notify. A stream that ends without one is an error: the data may
  // have been cut short.
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // Sends close_notify; nothing is written after it.
  Awaitable<Result<void>> close();

  // Application data has arrived that no read has taken yet.
  bool buffered() const { return received_offset_ < received_.size() || connection_.has_received(); }
  const std::optional<std::string>& alpn() const { return connection_.alpn(); }
  std::optional<std::string> cipher_suite() const { return connection_.cipher_suite(); }

 private:
  TlsStream(std::unique_ptr<Transport> transport, ClientConnection connection)
      : transport_(std::move(transport)), connection_(std::move(connection)) {}

  // Sends what the connection has queued.
  Awaitable<Result<void>> flush();
  // Reads once from the transport into the connection; false at its end.
  Awaitable<Result<bool>> pump();

  std::unique_ptr<Transport> transport_;
  ClientConnection connection_;
  std::vector<std::uint8_t> received_;
  std::size_t received_offset_ = 0;
};

}  // namespace kelvo::platform::tls
