#pragma once

#include <functional>
#include <memory>

#include "platform/http/stream.hpp"

namespace kelvo::platform::http::detail {

// `inner` unchanged, but for what a layer above it knows of the connection
// (a proxy, the agreed protocol), added to its info.
class AnnotatedStream final : public Stream {
 public:
  AnnotatedStream(std::unique_ptr<Stream> inner, std::function<void(ConnectionInfo&)> annotate)
      : inner_(std::move(inner)), annotate_(std::move(annotate)) {}

  // Stream
  Awaitable<Result<std::size_t>> read_some(std::span<char> into) override { return inner_->read_some(into); }
  Awaitable<Result<void>> write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
  Result<std::size_t> write_now(std::string_view bytes) override { return inner_->write_now(bytes); }
  Awaitable<Result<void>> write_rest(std::string_view rest) override { return inner_->write_rest(rest); }
  boost::asio::ip::tcp::socket* plain_socket() override { return inner_->plain_socket(); }
  bool quiet() override { return inner_->quiet(); }
  ConnectionInfo info() const override {
    ConnectionInfo info = inner_->info();
    annotate_(info);
    return info;
  }

 private:
  std::unique_ptr<Stream> inner_;
  std::function<void(ConnectionInfo&)> annotate_;
};

}  // namespace kelvo::platform::http::detail
