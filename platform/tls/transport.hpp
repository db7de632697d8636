// The byte stream TLS runs over, and its form for any Asio stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::tls {

class Transport {
 public:
  virtual ~Transport() = default;

  // What has arrived, at most `into.size()` bytes; 0 once the peer closed.
  virtual Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  virtual Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// An Asio stream (a TCP or Unix socket) as a transport; owns it.
template <class AsioStream>
class AsioTransport final : public Transport {
 public:
  explicit AsioTransport(AsioStream stream) : stream_(std::move(stream)) {}

  AsioStream& stream() { return stream_; }

  // Transport
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    boost::system::error_code ec;
    const std::size_t read = co_await stream_.async_read_some(
        boost::asio::buffer(into.data(), into.size()), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(Error("read from the TLS peer: " + ec.message()));
    co_return read;
  }

  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error("write to the TLS peer: " + ec.message()));
    co_return Result<void>{};
  }

 private:
  AsioStream stream_;
};

}  // namespace kelvo::platform::tls
