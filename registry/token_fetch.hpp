#pragma once

#include <expected>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/http/client.hpp"
#include "registry/authorization.hpp"
#include "registry/challenge.hpp"
#include "registry/client_settings.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::registry {

// Sent as client_id when a refresh token is exchanged at a token realm.
inline constexpr std::string_view kTokenClientId = "kelvo-sandbox";

// The Bearer credential a challenge's realm grants, once the realm is a URL
// on a host `token_host_allowed` allows for `registry_host`. `held` is the
// credential not sent to the registry: a Basic value goes with a GET, a
// refresh token is exchanged with a POST form; none asks anonymously.
platform::Awaitable<std::expected<Authorization, RegistryError>> fetch_token(platform::http::Client& client,
                                                                             std::string_view registry_host,
                                                                             const BearerChallenge& challenge,
                                                                             const Authorization* held);

}  // namespace kelvo::registry
