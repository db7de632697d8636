#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"

// The node's pod identity agent: a service-account token in, the temporary
// credentials of the pod's role out.
namespace kelvo::guest::pod_identity_client {

// The agent listens on a link-local address of the node.
inline constexpr std::string_view kAgentCredentialsUrl = "http://169.254.170.23/v1/credentials";
inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;

// What the agent answers; secrets, never logged, and wiped as they go.
struct WireResponse {
  ~WireResponse();

  std::string access_key_id;
  std::string secret_access_key;
  std::string token;
};

// Reads the agent's JSON answer: "AccessKeyId", "SecretAccessKey" and
// "Token" strings, "Expiration" a string or null, other members skipped.
platform::Result<WireResponse> parse_wire_response(std::string_view json);

// One GET of `url` with the token as the "authorization" value: no proxy, no
// redirect, within kExchangeTimeout on `clock`.
platform::Awaitable<platform::Result<WireResponse>> exchange_token_at(platform::async::Clock& clock, std::string url,
                                                                      std::string token);

}  // namespace kelvo::guest::pod_identity_client
