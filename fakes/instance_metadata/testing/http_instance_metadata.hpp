#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/clock.hpp"
#include "shim/sandbox/instance_metadata.hpp"

// The instance metadata client interface over plain HTTP/1.1: a session
// token first, then one GET per path, each on a connection of its own.
namespace kelvo::fakes::instance_metadata::testing {

class HttpInstanceMetadata final : public shim::sandbox::InstanceMetadataClient {
 public:
  // Each request (the token's and each GET) gives up after `timeout` on `clock`.
  HttpInstanceMetadata(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds timeout,
                       platform::async::Clock& clock = platform::async::real_clock())
      : endpoint_(endpoint), timeout_(timeout), clock_(&clock) {}

  // A non-2xx answer fails with "<code> <reason>"; a body that is not valid UTF-8 too.
  platform::Awaitable<platform::Result<std::string>> get(std::string path) override;

 private:
  platform::Awaitable<platform::Result<std::string>> request(bool token_request, std::string path);

  boost::asio::ip::tcp::endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  platform::async::Clock* clock_;
  std::optional<std::string> token_;
};

}  // namespace kelvo::fakes::instance_metadata::testing
