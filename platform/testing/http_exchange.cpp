#include "platform/testing/http_exchange.hpp"

namespace kelvo::platform::testing {

Awaitable<Result<HttpReply>> http_exchange(http::Client& client, http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  HttpReply reply{response->status(), response->headers(), {}};
  for (;;) {
    auto frame = co_await response->next_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return reply;
    reply.body += **frame;
  }
}

}  // namespace kelvo::platform::testing
