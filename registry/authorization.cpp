/*
 * Turns the fields of a CRI AuthConfig, or a bare bearer token, into the bytes of an Authorization
 * header value. The paths from a token or config field end in secret_of, which joins a scheme
 * prefix and the credential in one SecretBytes. header_value copies those bytes into an ordinary
 * std::string, which has no wiping of its own.
 */
#include "registry/authorization.hpp"

#include <string.h>

#include "shared-types/base64.hpp"

namespace kelvo::registry {

namespace bindings = crypto::bindings;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bindings::SecretBytes secret_of(std::string_view prefix, std::string_view text) {
  bindings::SecretBytes out;
  out.reserve(prefix.size() + text.size());
  out.append(bytes_of(prefix));
  out.append(bytes_of(text));
  return out;
}

// The bytes are zeroed before clear(), because afterwards size() is 0 and nothing would be
// overwritten.
void wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

Authorization basic(std::string_view username, std::string_view password) {
  std::string pair;
  // Growing the string would leave parts of the password in freed blocks that wipe cannot reach,
  // so the full size is reserved first.
  pair.reserve(username.size() + 1 + password.size());
  pair.append(username).append(":").append(password);
  std::string encoded = shared_types::encode_base64(pair);
  Authorization out{Authorization::Kind::Basic, secret_of("Basic ", encoded)};
  wipe(pair);
  wipe(encoded);
  return out;
}

}  // namespace

Authorization Authorization::bearer(std::string_view token) { return {Kind::Bearer, secret_of("Bearer ", token)}; }

Authorization Authorization::clone() const { return {kind, bindings::SecretBytes(value.bytes())}; }

std::string Authorization::header_value() const {
  return {reinterpret_cast<const char*>(value.bytes().data()), value.size()};
}

std::optional<Authorization> authorization_from(const runtime::v1::AuthConfig& auth) {
  if (!auth.registry_token().empty()) return Authorization::bearer(auth.registry_token());
  if (!auth.identity_token().empty()) {
    return Authorization{Authorization::Kind::RefreshToken, secret_of("", auth.identity_token())};
  }
  if (!auth.username().empty()) return basic(auth.username(), auth.password());
  // This field is sent as it stands after the prefix, without the base64 step that basic()
  // applies.
  if (!auth.auth().empty()) return Authorization{Authorization::Kind::Basic, secret_of("Basic ", auth.auth())};
  return std::nullopt;
}

}  // namespace kelvo::registry
