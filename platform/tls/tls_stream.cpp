/*
 * Moves bytes between a transport and a TLS connection object that does no I/O itself. Incoming
 * bytes go through pump into the connection, and whatever the connection queues in response goes
 * out through flush. The handshake repeats these two steps until it is complete; afterwards
 * read_some pumps only when no decrypted data is left over, while write_all and close queue their
 * output and flush it.
 */
#include "platform/tls/tls_stream.hpp"

#include <algorithm>
#include <array>

namespace kelvo::platform::tls {

namespace {

// These 16,896 bytes have room for the largest TLS 1.3 record, which is 16,384 + 256 + 5 = 16,645
// bytes with its header.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

Error tls_error(const TlsError& error) { return Error(error.to_string()); }

}  // namespace

Awaitable<Result<TlsStream>> TlsStream::connect(std::unique_ptr<Transport> transport, ClientConfig config) {
  auto connection = ClientConnection::start(std::move(config));
  if (!connection) co_return std::unexpected(tls_error(connection.error()));
  TlsStream stream(std::move(transport), std::move(*connection));
  // Flushing comes before reading because the server says nothing until it has the ClientHello.
  while (!stream.connection_.handshake_complete()) {
    if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
    auto more = co_await stream.pump();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error(std::string(kHandshakeEof)));
  }
  if (auto flushed = co_await stream.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return std::move(stream);
}

Awaitable<Result<void>> TlsStream::flush() {
  // The queued bytes move into this frame, which keeps them alive while the transport writes them.
  const auto output = connection_.take_output();
  if (output.empty()) co_return Result<void>{};
  co_return co_await transport_->write_all(output);
}

Awaitable<Result<bool>> TlsStream::pump() {
  std::vector<std::uint8_t> buffer(kReadChunk);
  auto read = co_await transport_->read_some(buffer);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (*read == 0) co_return false;
  const auto received = connection_.receive(std::span(buffer).first(*read));
  // The refusal's alert, or a key update's answer, goes out either way.
  auto flushed = co_await flush();
  // When both failed, the refusal is the one reported, as it tells why the connection ended.
  if (!received) co_return std::unexpected(tls_error(received.error()));
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return true;
}

Awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> into) {
  // One pump may bring only part of a record, or a message without application data, so this
  // repeats until there is something to return.
  while (received_offset_ == received_.size()) {
    received_ = connection_.take_received();
    received_offset_ = 0;
    // Data is checked before peer_closed, so bytes that arrived together with close_notify are
    // still delivered.
    if (!received_.empty()) break;
    if (connection_.peer_closed()) co_return 0;
    auto more = co_await pump();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(Error("TLS stream ended without close_notify"));
  }
  // An empty `into` gives a count of 0 too, so callers need a non-empty span to recognise the
  // close.
  const std::size_t count = std::min(into.size(), received_.size() - received_offset_);
  std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(received_offset_), count, into.begin());
  received_offset_ += count;
  co_return count;
}

Awaitable<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  if (auto sent = connection_.send(bytes); !sent) co_return std::unexpected(tls_error(sent.error()));
  co_return co_await flush();
}

Awaitable<Result<void>> TlsStream::close() {
  connection_.close();
  co_return co_await flush();
}

}  // namespace kelvo::platform::tls
