#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "registry/authorization.hpp"
#include "registry/capped_body.hpp"
#include "registry/image_reference.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::registry {

// A response in 200 to 299 with its body unread, and the credential its
// successful repeat carried: the Bearer token of an exchange or the Basic
// value; none when the first request succeeded.
struct AuthorizedResponse {
  platform::http::Response response;
  std::optional<Authorization> authorization;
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

  const std::string& host() const { return host_; }
  const std::string& repository() const { return repository_; }
  const ImageReference& reference() const { return reference_; }
  const std::optional<Authorization>& authorization() const { return authorization_; }

  // "https://<host>/v2/<repository>/manifests/<tag or digest>".
  std::string manifest_url(std::string_view tag_or_digest) const;

  // GET `url` with `accept`, through the registry's token handshake: a
  // Bearer `authorization` goes on the first request, any other is held for
  // a 401. A 401 with a Bearer challenge gets one token exchange at its
  // realm (on the registry's host only) and one repeat; without a challenge,
  // a Basic value gets one repeat. Pass the client's `authorization()` or a
  // value an earlier call returned; null for none.
  platform::Awaitable<std::expected<AuthorizedResponse, RegistryError>> send_authorized(
      std::string url, std::string_view accept, const Authorization* authorization);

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
