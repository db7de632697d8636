#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "registry/authorization.hpp"
#include "registry/capped_body.hpp"
#include "registry/image_reference.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::containerd {
class Connection;
}  // namespace kelvo::containerd

namespace kelvo::registry {

// A response in 200 to 299 with its body unread, and the credential its
// successful repeat carried: the Bearer token of an exchange or the Basic
// value; none when the first request succeeded.
struct AuthorizedResponse {
  platform::http::Response response;
  std::optional<Authorization> authorization;
};

// A document read whole, with the two header values that matter; each is
// absent when the registry sent none or one that is not visible ASCII.
struct VerifiedDocument {
  std::string body;
  std::string content_type;  // empty when absent
  std::optional<Authorization> authorization;  // what send_authorized returned
  std::optional<std::string> docker_content_digest;
};

// The registry client of one operation: one image reference, the https host
// that serves it, the caller's credential and an HTTP client of its own
// (https only, 120 s per read, Accept "*/*" by default, 10 redirects).
class RegistryClient {
 public:
  // No traffic. InvalidReference (the text quoted) when `reference` does not
  // parse. `connectors` carry https; tests bind them to a loopback peer.
  static std::expected<RegistryClient, RegistryError> create(
      std::string_view reference, const runtime::v1::AuthConfig* credentials,
      platform::async::Clock& clock = platform::async::real_clock(),
      platform::http::Connectors connectors = platform::http::Connectors());

  // Copies the blob `digest` of `size` bytes from the registry of
  // `reference` into containerd's content store under `lease`, streaming it
  // through its length and digest checks; containerd already holding it
  // counts as success. A malformed digest fails before any request. Its own
  // client, as create() builds it; defined in registry/ingest.cpp.
  static platform::Awaitable<std::expected<void, RegistryError>> ingest_blob(
      std::string reference, std::string digest, std::string lease, std::uint64_t size,
      const runtime::v1::AuthConfig* credentials, containerd::Connection containerd,
      platform::async::Clock& clock = platform::async::real_clock(),
      platform::http::Connectors connectors = platform::http::Connectors());

  const std::string& host() const { return host_; }
  const std::string& repository() const { return repository_; }
  const ImageReference& reference() const { return reference_; }
  const std::optional<Authorization>& authorization() const { return authorization_; }

  // "https://<host>/v2/<repository>/manifests/<tag or digest>".
  std::string manifest_url(std::string_view tag_or_digest) const;
  // "https://<host>/v2/<repository>/blobs/<digest>"; pass only a digest parse_digest accepted.
  std::string blob_url(std::string_view digest) const;

  // GET `url` with `accept`, through the registry's token handshake: a
  // Bearer `authorization` goes on the first request, any other is held for
  // a 401. A 401 with a Bearer challenge gets one token exchange at its
  // realm (on the registry's host only) and one repeat; without a challenge,
  // a Basic value gets one repeat. Pass the client's `authorization()` or a
  // value an earlier call returned; null for none.
  platform::Awaitable<std::expected<AuthorizedResponse, RegistryError>> send_authorized(
      std::string url, std::string_view accept, const Authorization* authorization);

  // The signature envelopes of manifest `digest`, every request with the
  // client's own authorization; defined in registry/signatures.cpp.
  platform::Awaitable<std::expected<std::vector<std::string>, RegistryError>> fetch_signatures(std::string digest);

  // send_authorized, then the body read whole under `cap` and
  // kCappedReadDeadline. Checks no digest and no content type; defined in
  // registry/manifest.cpp.
  platform::Awaitable<std::expected<VerifiedDocument, RegistryError>> get_verified(
      const Authorization* authorization, std::string url, std::string_view accept, std::uint64_t cap);

 private:
  RegistryClient(ImageReference reference, std::string host, std::optional<Authorization> authorization,
                 std::unique_ptr<platform::http::Client> http);

  platform::Awaitable<platform::Result<platform::http::Response>> get(const std::string& url, std::string_view accept,
                                                                      const Authorization* authorization);

  ImageReference reference_;
  std::string host_;
  std::string repository_;
  std::optional<Authorization> authorization_;
  std::unique_ptr<platform::http::Client> http_;
};

}  // namespace kelvo::registry
