#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cri/runtime/v1/api.pb.h"
#include "crypto/bindings/secret.hpp"

namespace kelvo::registry {

// A credential the registry client holds, in a buffer wiped when it goes.
struct Authorization {
  enum class Kind {
    Bearer,        // "Bearer <token>", sent on the first request
    Basic,         // "Basic <base64>", held back for a 401
    RefreshToken,  // the token realm's long-lived credential: exchanged there, never sent to the registry
  };

  Kind kind;
  crypto::bindings::SecretBytes value;  // the header value; the bare token for RefreshToken

  // "Bearer " followed by `token`.
  static Authorization bearer(std::string_view token);
  // A copy in a buffer of its own.
  Authorization clone() const;
  // The value for a header of a request about to go out.
  std::string header_value() const;
};

// The credential of a CRI AuthConfig, by the first field set of:
// registry_token, identity_token, username (with password), auth. Empty
// fields count as unset; server_address is not used.
std::optional<Authorization> authorization_from(const runtime::v1::AuthConfig& auth);

}  // namespace kelvo::registry
