#pragma once

#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/client.hpp"

namespace kelvo::platform::testing {

// A whole answer, for tests that talk to a peer through the HTTP client.
struct HttpReply {
  unsigned status = 0;
  std::vector<http::Header> headers;
  std::string body;
};

// Sends `request` and reads the body to its end, uncapped: tests only.
Awaitable<Result<HttpReply>> http_exchange(http::Client& client, http::Request request);

}  // namespace kelvo::platform::testing
