#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/client.hpp"
#include "registry/registry_error.hpp"

// Detached signatures of an image manifest: the envelopes of the notary
// signature artifacts that refer to it.
namespace kelvo::registry {

// The artifact type of a signature manifest.
inline constexpr std::string_view kNotarySignatureType = "application/vnd.cncf.notary.signature";
// The Accept value of the referrers API.
inline constexpr std::string_view kReferrersAccept = "application/vnd.oci.image.index.v1+json";

// The envelopes all go into one LoadImage request, which is refused above
// 4194304 bytes: more is never read. Each envelope is a few kilobytes.
inline constexpr std::uint64_t kMaxSignatureBytesTotal = 4194304;
inline constexpr std::uint64_t kMaxSignatureEnvelopeBytes = 1048576;
// Signature entries followed per image; an index naming more fails.
inline constexpr std::size_t kMaxSignatureEntries = 16;

// The envelopes of the signatures of manifest `digest` of `image`, in the
// order of the referrers index (the referrers API, else the "<alg>-<hex>"
// tag); empty when the registry has none. Any error ends the whole fetch.
platform::Awaitable<std::expected<std::vector<std::string>, RegistryError>> fetch_signatures(
    std::string image, std::string digest, const runtime::v1::AuthConfig* credentials,
    platform::async::Clock& clock = platform::async::real_clock(),
    platform::http::Connectors connectors = platform::http::Connectors());

}  // namespace kelvo::registry
