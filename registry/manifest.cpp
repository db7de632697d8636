/*
 * Fetches the manifest for a pull and checks it against its digests before reading it. The first
 * request goes by the pinned digest or the tag. If the answer is an index, its entry for the
 * node's platform is looked up and a second request fetches that manifest; otherwise the first
 * answer is the manifest. Both ways end in the same digest check and the same reading of config
 * and layers. An error at one step ends the fetch and is returned.
 */
#include "registry/manifest.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "platform/log/logger.hpp"
#include "registry/capped_body.hpp"
#include "registry/client_settings.hpp"
#include "registry/digest.hpp"
#include "registry/documents.hpp"
#include "registry/reference_forms.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::registry {

namespace {

namespace digests = crypto::bindings::digest;

// Blank to tilde, and tab; anything else makes a header value count as absent.
bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

// A value with other characters is dropped, not repaired, so later code sees it as if the header
// had not been sent.
std::optional<std::string> visible_header(const platform::http::Response& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// The body checked against `digest` by the digest's own algorithm.
std::expected<void, RegistryError> check_against(std::string_view body, const std::string& digest) {
  // Parsing first also ensures lower-case hex, which matters because the comparison below is of
  // plain text and compute_digest writes lower case.
  const auto algorithm = parse_digest(digest);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto actual = compute_digest(*algorithm, body);
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (*actual != digest) return std::unexpected(RegistryError::DigestMismatch{digest, std::move(*actual)});
  return {};
}

}  // namespace

platform::Awaitable<std::expected<VerifiedDocument, RegistryError>> RegistryClient::get_verified(
    const Authorization* authorization, std::string url, std::string_view accept, std::uint64_t cap) {
  auto sent = co_await send_authorized(std::move(url), accept, authorization);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto content_type = visible_header(sent->response, "Content-Type");
  auto header_digest = visible_header(sent->response, "Docker-Content-Digest");
  auto body = co_await read_body_capped(sent->response, cap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The header's digest is handed back beside the body without a comparison here; callers pass
  // both to verify_manifest_digest or resolve_index. A missing Content-Type becomes an empty
  // string. The authorization goes along so that a following request can use it.
  co_return VerifiedDocument{std::move(*body), content_type.value_or(""), std::move(sent->authorization),
                             std::move(header_digest)};
}

std::expected<std::string, RegistryError> compute_digest(std::string_view algorithm, std::string_view bytes) {
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (algorithm == "sha256") return fmt::format("sha256:{}", digests::sha256_hex(data));
  if (algorithm == "sha512") {
    return fmt::format("sha512:{}", shared_types::encode_hex(digests::digest(digests::kSha512, data).bytes()));
  }
  return std::unexpected(RegistryError::Parse{fmt::format("unsupported digest algorithm: {}", algorithm)});
}

std::expected<std::string, RegistryError> verify_manifest_digest(std::string_view body,
                                                                 const std::optional<std::string>& header_digest,
                                                                 const std::optional<std::string>& expected) {
  // The order decides which error is reported when both digests disagree with the body: the
  // header's comes first.
  for (const auto* digest : {&header_digest, &expected}) {
    if (!*digest) continue;
    if (auto checked = check_against(body, **digest); !checked) return std::unexpected(std::move(checked.error()));
  }
  // SHA-256 even when the checks used another algorithm: a body pinned by a sha512 digest still
  // returns "sha256:...".
  return compute_digest("sha256", body);
}

std::expected<std::string, RegistryError> resolve_index(std::string_view body,
                                                        const std::optional<std::string>& header_digest,
                                                        const std::optional<std::string>& expected) {
  // The index is checked before it is parsed, so an entry is never chosen from bytes that fail
  // their digest.
  if (auto verified = verify_manifest_digest(body, header_digest, expected); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto index = oci::read_image_index(body);
  if (!index) return std::unexpected(RegistryError::Parse{fmt::format("index: {}", index.error().to_string())});
  for (const auto& entry : index->manifests) {
    // Entries without a platform are passed over, and the first match wins if several fit. Only
    // the system and architecture are compared.
    if (entry.platform && entry.platform->os == kNodeOs && entry.platform->architecture == kNodeArch) {
      return entry.digest;
    }
  }
  return std::unexpected(RegistryError::PlatformNotFound{std::string(kNodeArch)});
}

platform::Awaitable<std::expected<FetchedManifest, RegistryError>> fetch_pull_manifest(
    std::string image, const runtime::v1::AuthConfig* credentials, platform::async::Clock& clock,
    platform::http::Connectors connectors) {
  auto client = RegistryClient::create(image, credentials, clock, std::move(connectors));
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto& reference = client->reference();
  // The digest wins over the tag: for "app:1@sha256:..." the tag plays no part in the request.
  const std::string part = reference.digest.value_or(reference.tag.value_or("latest"));
  platform::log::info(kClientLogTarget, "registry: fetching manifest for {}/{} ref={}", client->host(),
                      client->repository(), part);
  // Points into `client`, which lives in this coroutine's frame and so outlasts both requests.
  // Null means the client holds no authorization.
  const Authorization* own = client->authorization() ? &*client->authorization() : nullptr;
  auto first = co_await client->get_verified(own, client->manifest_url(part), kManifestAccept, kMaxDocumentBytes);
  if (!first) co_return std::unexpected(std::move(first.error()));

  VerifiedDocument manifest;
  std::expected<std::string, RegistryError> digest;
  if (is_index_media_type(first->content_type)) {
    // A digest pinned in the reference names the index here, not the platform manifest, so it is
    // checked against this first body.
    auto entry = resolve_index(first->body, first->docker_content_digest, reference.digest);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // The entry comes from the registry: checked before it goes into a URL.
    if (auto parsed = parse_digest(*entry); !parsed) co_return std::unexpected(std::move(parsed.error()));
    // The token the first answer took serves the second request too.
    const Authorization* carried = first->authorization ? &*first->authorization : own;
    // `carried` may point into `first`, which therefore must not be moved from before this request
    // has finished.
    auto second = co_await client->get_verified(carried, client->manifest_url(*entry), kManifestAccept,
                                                kMaxDocumentBytes);
    if (!second) co_return std::unexpected(std::move(second.error()));
    manifest = std::move(*second);
    // The expected digest is now the index entry's. This links the chain: the pinned digest covers
    // the index, and the index's entry covers the manifest.
    digest = verify_manifest_digest(manifest.body, manifest.docker_content_digest, *entry);
  } else {
    manifest = std::move(*first);
    digest = verify_manifest_digest(manifest.body, manifest.docker_content_digest, reference.digest);
  }
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  // Runs only after the digest check has passed, and before the body is moved into the result
  // below.
  auto facts = deserialize_image_manifest(manifest.body);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  platform::log::info(kClientLogTarget, "registry: {}/{} layer_encryption={}", client->host(), client->repository(),
                      to_string(facts->layer_encryption));
  co_return FetchedManifest{std::move(manifest.body),     std::move(*digest),        std::move(manifest.content_type),
                            std::move(facts->config_digest), std::move(facts->layers), facts->config_size,
                            facts->layer_encryption};
}

}  // namespace kelvo::registry
