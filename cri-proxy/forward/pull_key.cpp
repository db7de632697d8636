#include "cri-proxy/forward/pull_key.hpp"

#include <string.h>

#include <algorithm>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/secret.hpp"

namespace kelvo::cri_proxy::forward {

namespace bindings = crypto::bindings;

namespace {

// Each field behind its length in 8 bytes, big-endian: no two sets of fields
// give the same bytes.
void append_field(bindings::SecretBytes& out, const std::string& field) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t size = field.size();
  for (auto it = length.rbegin(); it != length.rend(); ++it, size >>= 8) *it = static_cast<std::uint8_t>(size);
  out.append(length);
  out.append({reinterpret_cast<const std::uint8_t*>(field.data()), field.size()});
}

}  // namespace

PullKey pull_key(std::string reference, const runtime::v1::AuthConfig& auth) {
  bindings::SecretBytes encoded;
  for (const std::string* field : {&auth.username(), &auth.password(), &auth.auth(), &auth.server_address(),
                                   &auth.identity_token(), &auth.registry_token()}) {
    append_field(encoded, *field);
  }
  PullKey key{std::move(reference), {}};
  const auto digest = bindings::digest::digest(bindings::digest::kSha256, encoded.bytes());
  std::copy(digest.bytes().begin(), digest.bytes().end(), key.credentials.begin());
  bindings::zeroize_vec(encoded);
  return key;
}

void wipe(runtime::v1::AuthConfig& auth) {
  for (std::string* field : {auth.mutable_username(), auth.mutable_password(), auth.mutable_auth(),
                             auth.mutable_server_address(), auth.mutable_identity_token(),
                             auth.mutable_registry_token()}) {
    ::explicit_bzero(field->data(), field->size());
  }
  auth.Clear();
}

}  // namespace kelvo::cri_proxy::forward
