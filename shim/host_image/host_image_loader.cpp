/*
 * Turns an image reference into a manifest digest once the guest has the image. A load connects to
 * containerd, normalizes and resolves the reference, then asks the sandbox's state which way to
 * go: a bundle for the guest to prepare, or a host image on a pool drive. The second way
 * identifies the image by its chain id and looks for a drive already recorded under it before it
 * has one attached. Failures up to the resolved image are mostly blamed on the reference, later
 * ones on the shim.
 */
#include "platform/error/error.hpp"
#include "shim/host_image/host_image_loader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "containerd/image_digest.hpp"
#include "platform/log/logger.hpp"
#include "registry/reference_forms.hpp"
#include "registry/registry_error.hpp"
#include "shared-types/validators.hpp"
#include "shim/host_image/drive_loan.hpp"
#include "shim/host_image/image_bundle.hpp"
#include "shim/host_image/image_document.hpp"
#include "shim/host_image/image_resolution.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

namespace log = platform::log;
using Loaded = std::expected<std::string, ImageLoadError>;

// Adds the "resolve image" prefix itself, so callers pass the bare error.
std::unexpected<ImageLoadError> unresolved(const platform::Error& error) {
  return std::unexpected(
      ImageLoadError{ImageLoadError::Kind::Resolve, error.with_context("resolve image").to_string()});
}

// Adds no prefix, unlike unresolved(): a caller that wants context puts it on the error first.
std::unexpected<ImageLoadError> failed(const platform::Error& error) {
  return std::unexpected(ImageLoadError{ImageLoadError::Kind::Other, error.to_string()});
}

// The marker may stand anywhere in the media type, so
// "application/vnd.oci.image.layer.v1.tar+gzip+encrypted" matches. One such layer is enough, and
// an image without layers gives false.
bool has_encrypted_layer(const ResolvedImage& image) {
  return std::ranges::any_of(image.layers, [](const BundleLayer& layer) {
    return layer.media_type.find("+encrypted") != std::string::npos;
  });
}

// Whether the guest prepares the image itself: a confidential sandbox, or encrypted layers.
platform::Awaitable<platform::Result<bool>> guest_prepares(const LoadContext& load, const ResolvedImage& image) {
  // The lock lasts until this coroutine returns, so it covers the reads through the running state
  // but not the slow load that follows. A sandbox that is not running ends the load here,
  // whichever way the image would have gone.
  auto state = co_await load.state->lock();
  const auto running = state->running();
  if (!running) co_return std::unexpected(platform::Error(running.error().text()));
  co_return (*running)->confidential || has_encrypted_layer(image);
}

// The chain id of the image's top layer, from its configuration.
platform::Awaitable<platform::Result<containerd::ChainId>> resolve_host_snapshot(
    const containerd::Connection& connection, const std::string& ns, const ResolvedImage& image) {
  // The configuration is all that has to be read, since the chain id is computed from the layer
  // digests it lists; no layer content is fetched for it.
  auto config = co_await read_image_document(connection, ns, image.config_digest, image.config_size);
  if (!config) co_return std::unexpected(config.error().error());
  auto chain = containerd::parse_image_configuration(*config);
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  log::info(kHostImageLogTarget, "resolve_host_snapshot: config={} chain_id={}", image.config_digest,
            chain->to_string());
  co_return std::move(*chain);
}

}  // namespace

platform::Awaitable<Loaded> HostImageLoader::load_image(const LoadContext& load, ImageLoadRequest request) {
  const std::string& reference = request.image_ref;
  // A bare digest names no repository, so it is refused as the caller's mistake before any
  // connection is made.
  if (shared_types::is_valid_digest(reference)) {
    co_return unresolved(
        platform::Error(registry::RegistryError(registry::RegistryError::ImageIdReference{reference}).to_string()));
  }
  const std::string& address = load.containerd_address;
  auto connected = co_await containerd::Connection::connect(*load.pool, address);
  if (!connected) co_return failed(connected.error().error().with_context("containerd connect " + address));
  // Later steps take this connection rather than the plain one, so that the caller's deadline
  // reaches their containerd calls as well.
  const auto connection =
      connected->with_caps(*load.clock, containerd::CallCaps()).for_caller(request.caller_deadline);
  auto normal = registry::normalize_image_reference(*load.reference_parser, reference);
  if (!normal) co_return unresolved(platform::Error(normal.error().to_string()));
  auto image = co_await resolve_image(connection, request.containerd_namespace, std::move(*normal));
  if (!image) co_return unresolved(image.error());

  auto prepared_by_guest = co_await guest_prepares(load, *image);
  if (!prepared_by_guest) co_return failed(prepared_by_guest.error());
  if (!*prepared_by_guest) co_return co_await load_erofs(load, connection, std::move(*image), request);
  // The request is moved away here, and `reference` points into it, so neither may be used below.
  // The host image path above only borrows the request, which stays alive in this coroutine's
  // frame while it is awaited.
  auto prepared = co_await prepare_image_bundle(load, connection, std::move(*image), std::move(request),
                                                *load.pool);
  if (!prepared) co_return failed(prepared.error());
  co_return std::move(*prepared);
}

platform::Awaitable<Loaded> HostImageLoader::load_erofs(const LoadContext& load,
                                                        const containerd::Connection& connection, ResolvedImage image,
                                                        const ImageLoadRequest& request) {
  const std::string& ns = request.containerd_namespace;
  log::info(kImageLoadLogTarget, "load image erofs: {}", request.image_ref);
  auto chain = co_await resolve_host_snapshot(connection, ns, image);
  if (!chain) co_return failed(chain.error().with_context("resolve host snapshot"));
  // Asked for before the recorded drives are looked at, so a failure to get the pool is reported
  // even when a drive is on record.
  auto pool = co_await running_drive_pool(load);
  if (!pool) co_return failed(pool.error());

  // Taken before the chain id is moved into the HostImage. The same text is the key of the
  // recorded drives and the stem of the image's file name.
  const std::string chain_text = chain->to_string();
  const auto recorded = co_await recorded_image_drive(load, chain_text);
  // Two images with equal layers but different configurations have one chain id, so the second
  // finds the first's drive; each load still returns its own manifest digest.
  if (recorded) {
    log::info(kImageLoadLogTarget, "load_image_erofs: reusing drive for chain_id={}", chain_text);
    co_return std::move(image.manifest_digest);
  }
  // The sandbox's own copy of the image, beside the other files its VM may open.
  HostImage host_image(std::move(*chain), (*pool)->images_dir() / fmt::format("{}.erofs", chain_text),
                       image.manifest_digest, image.config_digest, request.image_ref);
  auto attached = co_await attacher_.attach_host_image(load, std::move(*pool), connection, ns,
                                                       std::move(host_image));
  if (!attached) co_return failed(attached.error());
  log::info(kImageLoadLogTarget, "Image loaded (erofs): {}", request.image_ref);
  co_return std::move(image.manifest_digest);
}

}  // namespace kelvo::shim::host_image
