#include "registry/signatures.hpp"

#include <algorithm>
#include <optional>
#include <ranges>

#include <fmt/format.h>

#include "registry/digest.hpp"
#include "registry/documents.hpp"
#include "registry/manifest.hpp"
#include "registry/oci.hpp"
#include "registry/reference_forms.hpp"
#include "registry/registry_client.hpp"

namespace kelvo::registry {

namespace {

using Signatures = std::vector<std::string>;

bool is_status(const RegistryError& error, std::initializer_list<std::uint16_t> statuses) {
  const auto* status = std::get_if<RegistryError::Status>(&error.value);
  return status && std::ranges::find(statuses, status->status) != statuses.end();
}

bool is_notary_signature(const oci::Descriptor& entry) { return entry.artifact_type == kNotarySignatureType; }

}  // namespace

platform::Awaitable<std::expected<Signatures, RegistryError>> RegistryClient::fetch_signatures(std::string digest) {
  // Every digest below goes into a URL: checked first, the caller's included.
  if (auto parsed = parse_digest(digest); !parsed) co_return std::unexpected(std::move(parsed.error()));
  const Authorization* own = authorization_ ? &*authorization_ : nullptr;
  const std::string referrers_url = fmt::format("https://{}/v2/{}/referrers/{}", host_, repository_, digest);

  auto index_document = co_await get_verified(own, referrers_url, kReferrersAccept, kMaxDocumentBytes);
  if (!index_document) {
    if (!is_status(index_document.error(), {404, 405})) co_return std::unexpected(std::move(index_document.error()));
    std::string tag = digest;
    std::ranges::replace(tag, ':', '-');
    index_document = co_await get_verified(own, manifest_url(tag), kManifestAccept, kMaxDocumentBytes);
    if (!index_document) {
      if (is_status(index_document.error(), {404})) co_return Signatures{};
      co_return std::unexpected(std::move(index_document.error()));
    }
    if (!is_index_media_type(index_document->content_type)) co_return Signatures{};
  }
  auto index = oci::read_image_index(index_document->body);
  if (!index) {
    co_return std::unexpected(RegistryError::Parse{fmt::format("referrers index: {}", index.error().to_string())});
  }
  auto entries = index->manifests | std::views::filter(is_notary_signature);
  if (static_cast<std::size_t>(std::ranges::distance(entries)) > kMaxSignatureEntries) {
    co_return std::unexpected(RegistryError::BodyTooLarge{kMaxSignatureBytesTotal, referrers_url});
  }

  Signatures signatures;
  std::uint64_t collected = 0;
  for (const auto& entry : entries) {
    if (auto parsed = parse_digest(entry.digest); !parsed) co_return std::unexpected(std::move(parsed.error()));
    auto document = co_await get_verified(own, manifest_url(entry.digest), kManifestAccept, kMaxDocumentBytes);
    if (!document) co_return std::unexpected(std::move(document.error()));
    if (auto verified = verify_manifest_digest(document->body, document->docker_content_digest, entry.digest);
        !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
    auto manifest = oci::read_image_manifest(document->body);
    if (!manifest) {
      co_return std::unexpected(
          RegistryError::Parse{fmt::format("signature manifest: {}", manifest.error().to_string())});
    }
    if (manifest->layers.empty()) continue;
    const auto& layer = manifest->layers.front();
    const auto algorithm = parse_digest(layer.digest);
    if (!algorithm) co_return std::unexpected(algorithm.error());
    // The declared size comes through an index nobody checked: the envelope cap bounds the read, and a read
    // that could pass what the total has left is not made.
    const auto url = blob_url(layer.digest);
    const std::uint64_t cap = std::min(layer.size, kMaxSignatureEnvelopeBytes);
    if (cap > kMaxSignatureBytesTotal - collected) {
      co_return std::unexpected(RegistryError::BodyTooLarge{kMaxSignatureBytesTotal, url});
    }
    auto blob = co_await get_verified(own, url, kDefaultAccept, cap);
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    if (blob->body.size() != layer.size) {
      co_return std::unexpected(RegistryError::SizeMismatch{layer.size, blob->body.size()});
    }
    auto actual = compute_digest(*algorithm, blob->body);
    if (!actual) co_return std::unexpected(std::move(actual.error()));
    if (*actual != layer.digest) co_return std::unexpected(RegistryError::DigestMismatch{layer.digest, *actual});
    collected += blob->body.size();
    signatures.push_back(std::move(blob->body));
  }
  co_return signatures;
}

platform::Awaitable<std::expected<Signatures, RegistryError>> fetch_signatures(
    std::string image, std::string digest, const runtime::v1::AuthConfig* credentials, platform::async::Clock& clock,
    platform::http::Connectors connectors) {
  auto client = RegistryClient::create(image, credentials, clock, std::move(connectors));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await client->fetch_signatures(std::move(digest));
}

}  // namespace kelvo::registry
