#include "shim/host_image/image_resolution.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "containerd/content_read.hpp"
#include "containerd/images.hpp"
#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"
#include "registry/documents.hpp"
#include "registry/reference_forms.hpp"
#include "registry/registry_error.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/validators.hpp"
#include "shim/host_image/image_document.hpp"

namespace kelvo::shim::host_image {

namespace {

using platform::json::Json;
using Resolved = platform::Result<ResolvedImage>;

struct Descriptor {
  Descriptor(std::string type, std::string content_digest, std::uint64_t content_size)
      : media_type(std::move(type)), digest(std::move(content_digest)), size(content_size) {}

  std::string media_type;
  std::string digest;
  std::uint64_t size;
};

constexpr std::size_t kMaxDocumentDepth = 64;

platform::Result<Json> parse_document(std::string_view text) {
  return platform::json::parse_strict(text, platform::json::Limits(registry::kMaxDocumentBytes, kMaxDocumentDepth));
}

platform::Result<const Json*> required_array(const Json& object, std::string_view name) {
  auto member = platform::json::required_member(object, name);
  if (member && !(*member)->is_array()) {
    return std::unexpected(platform::Error(fmt::format("invalid type for field `{}`: expected an array", name)));
  }
  return member;
}

// An OCI descriptor; its digest is checked, since it names content to read.
platform::Result<Descriptor> descriptor_of(const Json& object) {
  if (!object.is_object()) return std::unexpected(platform::Error("invalid descriptor: expected an object"));
  auto media_type = platform::json::required_string(object, "mediaType");
  if (!media_type) return std::unexpected(std::move(media_type.error()));
  auto digest = platform::json::required_string(object, "digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!shared_types::is_valid_digest(*digest)) {
    return std::unexpected(platform::Error("invalid digest " + shared_types::quoted(*digest)));
  }
  auto size = platform::json::required_member(object, "size");
  if (!size) return std::unexpected(std::move(size.error()));
  if (!(*size)->is_number_unsigned()) {
    return std::unexpected(platform::Error("invalid type for field `size`: expected an unsigned integer"));
  }
  return Descriptor(std::move(*media_type), std::move(*digest), (*size)->get<std::uint64_t>());
}

platform::Result<ResolvedImage> parse_manifest(std::string_view text, std::string digest) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto config = platform::json::required_object(*document, "config");
  if (!config) return std::unexpected(std::move(config.error()));
  auto config_descriptor = descriptor_of(**config);
  if (!config_descriptor) return std::unexpected(std::move(config_descriptor.error()).with_context("config"));
  auto layers = required_array(*document, "layers");
  if (!layers) return std::unexpected(std::move(layers.error()));
  std::vector<BundleLayer> bundle_layers;
  for (const auto& layer : **layers) {
    auto descriptor = descriptor_of(layer);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()).with_context("layer"));
    bundle_layers.emplace_back(std::move(descriptor->digest), std::move(descriptor->media_type), descriptor->size);
  }
  return ResolvedImage(std::move(digest), std::move(config_descriptor->digest), config_descriptor->size,
                       std::move(bundle_layers));
}

// The first entry of an index for the guest's platform.
platform::Result<Descriptor> platform_entry(std::string_view index) {
  auto document = parse_document(index);
  if (!document) return std::unexpected(std::move(document.error()).with_context("parse index"));
  auto manifests = required_array(*document, "manifests");
  if (!manifests) return std::unexpected(std::move(manifests.error()).with_context("parse index"));
  for (const auto& entry : **manifests) {
    const Json* platform = entry.is_object() ? platform::json::optional_member(entry, "platform") : nullptr;
    if (platform == nullptr || !platform->is_object()) continue;
    const auto os = platform::json::optional_string(*platform, "os");
    const auto architecture = platform::json::optional_string(*platform, "architecture");
    if (os && *os == registry::kNodeOs && architecture && *architecture == registry::kNodeArch) {
      return descriptor_of(entry);
    }
  }
  return std::unexpected(
      platform::Error(registry::RegistryError(registry::RegistryError::PlatformNotFound{std::string(registry::kNodeArch)})
                          .to_string()));
}

// An encrypted pull's placeholder: the manifest it stands for, which must hash to its digest.
platform::Awaitable<Resolved> authentic_manifest(const containerd::Connection& connection, const std::string& ns,
                                                 std::string digest) {
  auto read = co_await read_verified_image_document(connection, ns, digest);
  if (!read) co_return std::unexpected(read.error().error().with_context("read authentic encrypted image manifest"));
  auto manifest = parse_manifest(*read, digest);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()).with_context("parse manifest " + digest));
  co_return std::move(*manifest);
}

}  // namespace

platform::Awaitable<Resolved> resolve_image(const containerd::Connection& connection, std::string ns,
                                            std::string name) {
  auto image = co_await containerd::get_image(connection, ns, name);
  if (!image) {
    if (image.error().is(::grpc::StatusCode::NOT_FOUND)) co_return std::unexpected(platform::Error("image not found"));
    co_return std::unexpected(image.error().error());
  }
  if (auto original = containerd::original_manifest_for(*image)) {
    co_return co_await authentic_manifest(connection, ns, std::move(*original));
  }
  auto target = containerd::image_target(*image);
  if (!target) co_return std::unexpected(target.error().error());
  auto document = co_await read_image_document(connection, ns, target->digest(), target->size());
  if (!document) co_return std::unexpected(document.error().error());
  std::string manifest_digest = target->digest();
  if (registry::is_index_media_type(target->media_type())) {
    auto entry = platform_entry(*document);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    document = co_await read_image_document(connection, ns, entry->digest, entry->size);
    if (!document) co_return std::unexpected(document.error().error());
    manifest_digest = std::move(entry->digest);
  }
  auto manifest = parse_manifest(*document, manifest_digest);
  if (!manifest)
    co_return std::unexpected(std::move(manifest.error()).with_context("parse manifest " + manifest_digest));
  co_return std::move(*manifest);
}

}  // namespace kelvo::shim::host_image
