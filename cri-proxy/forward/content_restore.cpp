#include "cri-proxy/forward/content_restore.hpp"

#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "containerd/content_read.hpp"
#include "containerd/lease_guard.hpp"
#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"
#include "cri-proxy/forward/authentic_manifest.hpp"
#include "cri-proxy/forward/call_log.hpp"
#include "cri-proxy/forward/container_lookup.hpp"
#include "cri-proxy/forward/image_record.hpp"
#include "platform/json/strict.hpp"
#include "platform/log/logger.hpp"
#include "registry/documents.hpp"
#include "registry/reference_forms.hpp"
#include "registry/registry_client.hpp"
#include "shared-types/validators.hpp"
#include "shared-types/uuid.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::json::Json;

struct Blob {
  std::string digest;
  std::uint64_t size;
};

// The config, then the layers, of a manifest; a descriptor without a text
// digest and a non-negative integer size is left out, and so is a digest
// listed before.
std::vector<Blob> blobs_of(const Json& manifest) {
  std::vector<Blob> blobs;
  std::set<std::string> listed;
  const auto add = [&](const Json& descriptor) {
    if (!descriptor.is_object()) return;
    const auto digest = descriptor.find("digest");
    const auto size = descriptor.find("size");
    if (digest == descriptor.end() || !digest->is_string()) return;
    if (size == descriptor.end() || !size->is_number_unsigned()) return;
    if (!listed.insert(digest->get<std::string>()).second) return;
    blobs.push_back({digest->get<std::string>(), size->get<std::uint64_t>()});
  };
  if (!manifest.is_object()) return blobs;
  if (const auto config = manifest.find("config"); config != manifest.end()) add(*config);
  if (const auto layers = manifest.find("layers"); layers != manifest.end() && layers->is_array()) {
    for (const auto& layer : *layers) add(layer);
  }
  return blobs;
}

// The blobs of `image_name`'s authentic manifest that containerd lacks.
Awaitable<Result<std::vector<Blob>>> missing_blobs(const containerd::Connection& containerd,
                                                  const std::string& image_name, const std::string& reference) {
  auto image = co_await get_image_record(containerd, reference, image_name);
  if (!image) co_return std::unexpected(std::move(image.error()));
  auto manifest_digest = co_await read_authentic_manifest(containerd, *image);
  if (!manifest_digest) {
    co_return std::unexpected(std::move(manifest_digest.error()).with_context(fmt::format("image {}", image_name)));
  }
  auto bytes = co_await containerd::read_capped_content(containerd, containerd::kK8sNamespace, *manifest_digest,
                                                        registry::kMaxDocumentBytes);
  if (!bytes) co_return std::unexpected(bytes.error().error().with_context("read manifest"));
  auto manifest = platform::json::parse_strict(*bytes);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()).with_context("parse manifest"));
  std::vector<Blob> missing;
  for (auto& blob : blobs_of(*manifest)) {
    const auto present = co_await containerd::content_info(containerd, containerd::kK8sNamespace, blob.digest);
    if (!present) missing.push_back(std::move(blob));
  }
  co_return missing;
}

// Downloads `missing` under a lease of its own.
Awaitable<Result<void>> fetch_blobs(const ImageIngestPeers& peers, const std::string& image_name,
                                    const std::string& reference, const std::vector<Blob>& missing) {
  auto uuid = shared_types::new_uuid_v4();
  if (!uuid) co_return std::unexpected(std::move(uuid.error()).with_context("create lease"));
  const std::string lease = fmt::format("{}{}", kRestoreLeasePrefix, *uuid);
  // The expiry is a backstop for a proxy that dies mid-restore; the guard deletes the lease otherwise.
  const std::map<std::string, std::string> labels{
      {containerd::kGcExpireLabel, containerd::abandoned_lease_expiry(peers.registry.clock->system_now())}};
  if (auto created = co_await containerd::create_lease(peers.containerd, containerd::kK8sNamespace, lease, labels);
      !created) {
    co_return std::unexpected(created.error().error().with_context("create lease"));
  }
  containerd::LeaseGuard guard(co_await boost::asio::this_coro::executor, peers.containerd, lease);
  Result<void> fetched;
  for (const auto& blob : missing) {
    platform::log::info(kLogTarget, "start_container: fetching missing blob {} for {}", blob.digest, image_name);
    auto ingested = co_await registry::RegistryClient::ingest_blob(reference, blob.digest, lease, blob.size, nullptr,
                                                                  peers.containerd, *peers.registry.clock,
                                                                  peers.registry.connectors);
    if (!ingested) {
      fetched = std::unexpected(Error(ingested.error().to_string()));
      break;
    }
  }
  co_await guard.release();
  co_return fetched;
}

Awaitable<Result<void>> restore(const ImageIngestPeers& peers, const std::string& container_id) {
  auto info = co_await lookup_container(peers.containerd, container_id);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (info->image_name.empty()) co_return Result<void>();
  auto reference = registry::normalize_image_reference(*registry::standard_reference_parser(), info->image_name);
  if (!reference) {
    co_return std::unexpected(Error(
        fmt::format("normalize image reference {}: {}", info->image_name, reference.error().to_string())));
  }
  if (shared_types::is_valid_digest(*reference)) {
    co_return std::unexpected(
        Error(fmt::format("cannot restore content for image ID {}: no repository to fetch from", *reference)));
  }
  auto missing = co_await missing_blobs(peers.containerd, info->image_name, *reference);
  if (!missing) co_return std::unexpected(std::move(missing.error()));
  if (missing->empty()) co_return Result<void>();
  co_return co_await fetch_blobs(peers, info->image_name, *reference, *missing);
}

}  // namespace

Awaitable<Result<void>> restore_missing_content(const ImageIngestPeers& peers, std::string container_id) {
  RestoreInflight inflight = peers.restore_inflight;
  auto operation = [&peers, container_id]() -> Awaitable<Result<std::monostate>> {
    auto restored = co_await restore(peers, container_id);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    co_return std::monostate();
  };
  auto outcome = co_await inflight.run(container_id, std::move(operation));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Result<void>();
}

}  // namespace kelvo::cri_proxy::forward
