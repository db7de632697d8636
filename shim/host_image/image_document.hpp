// Manifests, indexes and image configurations came from a registry: every
// read of one from containerd's content store is held to the registry's
// document cap, so that no image can make the shim hold a huge blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::shim::host_image {

// The document `digest`, refused above the cap: before anything is read when
// its descriptor's `stated_size` is larger ("<digest> states <n> bytes, above
// the <cap>-byte document cap"), otherwise once the read passes it.
platform::Awaitable<containerd::Result<std::string>> read_image_document(const containerd::Connection& connection,
                                                                         std::string_view ns, std::string_view digest,
                                                                         std::optional<std::uint64_t> stated_size);

// The document `digest`, refused past the cap and checked to hash to `digest`.
platform::Awaitable<containerd::Result<std::string>> read_verified_image_document(
    const containerd::Connection& connection, std::string_view ns, std::string_view digest);

}  // namespace kelvo::shim::host_image
