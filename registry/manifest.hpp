#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "registry/layers.hpp"
#include "registry/oci.hpp"
#include "registry/registry_client.hpp"
#include "registry/registry_error.hpp"

// Manifests and indexes as the pull path reads them: fetched whole under a
// cap, checked against their digests, an index resolved to the node's platform.
namespace kelvo::registry {

// The Accept value for manifests and indexes.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, */*";

// "<algorithm>:<lower-case hex>" of `bytes` for "sha256" and "sha512"; Parse otherwise.
std::expected<std::string, RegistryError> compute_digest(std::string_view algorithm, std::string_view bytes);

// Checks `body` against the Docker-Content-Digest value, then against the
// expected digest, each by its own algorithm (the header's mismatch wins);
// neither present means no check. Returns the body's SHA-256 digest.
std::expected<std::string, RegistryError> verify_manifest_digest(std::string_view body,
                                                                 const std::optional<std::string>& header_digest,
                                                                 const std::optional<std::string>& expected);

// Checks an index as verify_manifest_digest does, reads it and returns the
// digest of its first linux entry for kNodeArch; PlatformNotFound when none.
std::expected<std::string, RegistryError> resolve_index(std::string_view body,
                                                        const std::optional<std::string>& header_digest,
                                                        const std::optional<std::string>& expected);

// The platform manifest of a pull, as the registry served it.
struct FetchedManifest {
  std::string bytes;
  std::string digest;      // "sha256:" of `bytes`, whatever digest the reference pinned
  std::string media_type;  // the Content-Type that delivered `bytes`
  std::string config_digest;
  std::vector<oci::Descriptor> layers;
  std::uint64_t config_size = 0;
  LayerEncryption layer_encryption = LayerEncryption::None;
};

// The linux/kNodeArch manifest of `image` (by its digest, else its tag),
// through an index when the registry serves one; one token exchange at most.
platform::Awaitable<std::expected<FetchedManifest, RegistryError>> fetch_pull_manifest(
    std::string image, const runtime::v1::AuthConfig* credentials,
    platform::async::Clock& clock = platform::async::real_clock(),
    platform::http::Connectors connectors = platform::http::Connectors());

}  // namespace kelvo::registry
