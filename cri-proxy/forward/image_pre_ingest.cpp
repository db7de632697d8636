#include "cri-proxy/forward/image_pre_ingest.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "containerd/request_metadata.hpp"
#include "cri-proxy/forward/authentic_manifest.hpp"
#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/container_lookup.hpp"
#include "cri-proxy/forward/content_restore.hpp"
#include "cri-proxy/forward/elapsed_text.hpp"
#include "cri-proxy/forward/image_record.hpp"
#include "cri-proxy/forward/pull_key.hpp"
#include "platform/log/logger.hpp"
#include "protocol/context.hpp"
#include "registry/reference_forms.hpp"
#include "registry/signatures.hpp"
#include "shared-types/validators.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;

// The only sign of missing content, whichever step reported it.
constexpr std::string_view kMissingContent = "not found";

// The credentials the node's provider has for `reference`: user name and password alone.
Awaitable<std::optional<runtime::v1::AuthConfig>> credentials_for(const ImageIngestPeers& peers,
                                                                  const std::string& reference) {
  if (!peers.credential_provider) co_return std::nullopt;
  auto provided = co_await peers.credential_provider->get_credentials(reference);
  if (!provided) co_return std::nullopt;
  runtime::v1::AuthConfig auth;
  auth.set_username(std::move(provided->username));
  auth.set_password(std::move(provided->password));
  co_return auth;
}

// The signatures of `reference` from its registry, for its authentic manifest.
Awaitable<Result<std::vector<std::string>>> fetch_image_signatures(const ImageIngestPeers& peers,
                                                                   const std::string& reference) {
  if (shared_types::is_valid_digest(reference)) {
    co_return std::unexpected(Error(
        fmt::format("{} is an image ID with no repository; signatures cannot be fetched", reference)));
  }
  auto credentials = co_await credentials_for(peers, reference);
  auto image = co_await get_image_record(peers.containerd, reference, reference);
  if (!image) co_return std::unexpected(std::move(image.error()));
  auto manifest = co_await read_authentic_manifest(peers.containerd, *image);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()).with_context(fmt::format("image {}", reference)));
  auto signatures = co_await registry::fetch_signatures(reference, std::move(*manifest),
                                                        credentials ? &*credentials : nullptr, *peers.registry.clock,
                                                        peers.registry.connectors);
  if (credentials) wipe(*credentials);
  if (!signatures) co_return std::unexpected(Error(signatures.error().to_string()));
  co_return std::move(*signatures);
}

// The signatures cached at PullImage (the entry is taken), else those the
// registry has; none, after a warning, when they cannot be had.
Awaitable<std::vector<std::string>> gather_signatures(const ImageIngestPeers& peers, const std::string& image_name,
                                                      const std::string& reference) {
  if (auto cached = peers.signature_cache->take(reference); cached && !cached->empty()) co_return std::move(*cached);
  auto fetched = co_await fetch_image_signatures(peers, reference);
  if (fetched) co_return std::move(*fetched);
  log::warn(kLogTarget, "start_container: signature fetch failed for {}: {}", image_name, fetched.error().to_string());
  co_return std::vector<std::string>();
}

}  // namespace

Awaitable<Result<void>> pre_ingest_image(const ImageIngestPeers& peers, std::string container_id) {
  auto info = co_await lookup_container(peers.containerd, container_id);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (info->image_name.empty()) co_return Result<void>();
  auto address = co_await peers.sandbox_map.shim_address(info->sandbox_id);
  if (!address) {
    co_return std::unexpected(Error(fmt::format("sandbox {} not in map (not kelvo-sandbox?)", info->sandbox_id)));
  }
  log::info(kLogTarget, "start_container: pre-ingesting {} via shim at {}", info->image_name, *address);
  auto reference = registry::normalize_image_reference(*registry::standard_reference_parser(), info->image_name);
  if (!reference) {
    co_return std::unexpected(Error(
        fmt::format("normalize image reference {}: {}", info->image_name, reference.error().to_string())));
  }
  auto signatures = co_await gather_signatures(peers, info->image_name, *reference);
  if (signatures.empty()) {
    log::warn(kLogTarget, "start_container: no signatures for {}", info->image_name);
  } else {
    log::info(kLogTarget, "start_container: {} signature(s) for {}", signatures.size(), info->image_name);
  }
  auto& clock = *peers.registry.clock;
  auto shim = co_await connect_shim(std::move(*address), clock, *peers.shim_connector);
  if (!shim) co_return std::unexpected(std::move(shim.error()));
  qiz::sandboxruntime::LoadImageRequest request;
  request.set_image_ref(info->image_name);
  request.set_sandbox_uid(info->sandbox_uid);
  for (auto& signature : signatures) request.add_signatures(std::move(signature));
  request.set_containerd_namespace(std::string(containerd::kK8sNamespace));
  const auto started = clock.now();
  // No deadline: the load ends when the shim answers or kubelet gives up on the start.
  const protocol::Context context;
  auto loaded = co_await shim->load_image(context, request);
  if (!loaded) co_return std::unexpected(Error(fmt::format("LoadImage: {}", loaded.error().to_string())));
  log::info(kLogTarget, "start_container: pre-ingest complete for {} elapsed={}", info->image_name,
            elapsed_text(clock.now() - started));
  co_return Result<void>();
}

Awaitable<void> ContainerPreIngest::pre_ingest(std::string container_id) {
  auto ingested = co_await pre_ingest_image(peers_, container_id);
  if (ingested) co_return;
  const std::string failure = ingested.error().to_string();
  if (failure.find(kMissingContent) == std::string::npos) {
    log::warn(kLogTarget, "start_container: pre-ingest failed for {}: {}", container_id, failure);
    co_return;
  }
  log::warn(kLogTarget, "start_container: pre-ingest hit missing content for {}, restoring", container_id);
  auto info = co_await lookup_container(peers_.containerd, container_id);
  if (!info) {
    log::warn(kLogTarget, "start_container: restore failed for {}: {}", container_id, info.error().to_string());
    co_return;
  }
  if (!info->image_name.empty()) {
    if (auto restored = co_await restore_missing_content(peers_, container_id); !restored) {
      log::warn(kLogTarget, "start_container: restore failed for {}: {}", container_id,
                restored.error().to_string());
      co_return;
    }
  }
  if (auto retried = co_await pre_ingest_image(peers_, container_id); !retried) {
    log::warn(kLogTarget, "start_container: pre-ingest retry failed for {}: {}", container_id,
              retried.error().to_string());
  }
}

}  // namespace kelvo::cri_proxy::forward
