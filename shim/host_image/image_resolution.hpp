// An image's manifest as containerd's image store has it: the record's
// target, the platform's entry of an index, or, for the placeholder of an
// encrypted pull, the authentic manifest it stands for.
#pragma once

#include <string>

#include "containerd/connection.hpp"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/host_image/image_bundle.hpp"

namespace kelvo::shim::host_image {

// The manifest of the image `name` in `ns`, with its config and layers.
// Manifests and indexes came from a registry: each is refused above the
// registry's document cap, before it is read when its descriptor states a
// larger size. Errors: "image not found", containerd's failures, "read
// authentic encrypted image manifest: ...", "no linux/arm64 platform in
// index", "... above the ...-byte document cap", "parse manifest ...: ...".
platform::Awaitable<platform::Result<ResolvedImage>> resolve_image(const containerd::Connection& connection,
                                                                   std::string ns, std::string name);

}  // namespace kelvo::shim::host_image
