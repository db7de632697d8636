#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// The claims of a projected service-account token that tell whose it is.
// The token's signature is not checked: the token is only matched, never
// trusted, and the agent that takes it checks it.
namespace kelvo::guest::pod_identity_client {

struct ServiceAccountClaim {
  std::string name;
};

struct KubernetesClaim {
  std::string kube_namespace;
  ServiceAccountClaim serviceaccount;
};

struct Payload {
  KubernetesClaim kubernetes;
};

// Reads the claims from the payload's JSON: other members are skipped at
// every level, a repeated member is refused, and the two claim records may
// also be arrays of their members' values in order.
platform::Result<Payload> parse_payload(std::string_view json);

// The claims of `token`'s second segment, which must be unpadded base64url.
platform::Result<Payload> decode_token_payload(std::string_view token);

}  // namespace kelvo::guest::pod_identity_client
