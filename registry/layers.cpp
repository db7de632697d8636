/*
 * Reads an image manifest's JSON into the facts a pull needs: the config's digest and size, the
 * layers, and how many of those are encrypted. Encryption is judged from the media type text
 * alone, without a look at layer contents. The layers are logged and classified while the parsed
 * manifest still owns them, and are then moved into the result.
 */
#include "registry/layers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/logger.hpp"
#include "registry/client_settings.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::registry {

namespace {

bool is_encrypted(const oci::Descriptor& layer) {
  return layer.media_type.find(kEncryptedMediaTypeMark) != std::string::npos;
}

// Keys only: values are the registry's text and may hold anything.
std::string quoted_keys(const oci::Annotations& annotations) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : annotations) keys.push_back(shared_types::quoted(key));
  return fmt::format("[{}]", fmt::join(keys, ", "));
}

void log_layers(const std::vector<oci::Descriptor>& layers) {
  // Leaves before the escaping and quoting below, which would be wasted work for lines nobody
  // sees.
  if (!platform::log::log_enabled(platform::log::Level::Info, kClientLogTarget)) return;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    // The registry wrote these texts: escaped, so that they stay on this line.
    const auto digest = shared_types::escaped(layer.digest);
    const auto media_type = shared_types::escaped(layer.media_type);
    if (layer.annotations && !layer.annotations->empty()) {
      platform::log::info(kClientLogTarget, "registry: layer[{}] digest={} media_type={} size={} annotations={}", i,
                          digest, media_type, layer.size, quoted_keys(*layer.annotations));
    } else {
      platform::log::info(kClientLogTarget, "registry: layer[{}] digest={} media_type={} size={}", i, digest,
                          media_type, layer.size);
    }
  }
}

LayerEncryption classify(const std::vector<oci::Descriptor>& layers) {
  const auto encrypted = static_cast<std::size_t>(std::ranges::count_if(layers, is_encrypted));
  // Must come before the comparison with the size: for an empty list both counts are 0, and it
  // would be reported as All. With three layers, one encrypted gives Mixed and three give All.
  if (encrypted == 0) return LayerEncryption::None;
  return encrypted == layers.size() ? LayerEncryption::All : LayerEncryption::Mixed;
}

}  // namespace

std::string_view to_string(LayerEncryption encryption) {
  switch (encryption) {
    case LayerEncryption::None:
      return "None";
    case LayerEncryption::All:
      return "All";
    case LayerEncryption::Mixed:
      return "Mixed";
  }
  return "None";
}

std::expected<ImageManifestFacts, RegistryError> deserialize_image_manifest(std::string_view bytes) {
  auto manifest = oci::read_image_manifest(bytes);
  if (!manifest) return std::unexpected(RegistryError::Parse{fmt::format("manifest: {}", manifest.error().to_string())});
  // Checked before logging, so the layers of a refused manifest do not reach the log.
  if (manifest->schema_version != 2) {
    return std::unexpected(
        RegistryError::Parse{fmt::format("unsupported manifest schemaVersion: {}", manifest->schema_version)});
  }
  log_layers(manifest->layers);
  // Has to run before the return moves the layers out; afterwards the list could no longer be
  // counted.
  const auto encryption = classify(manifest->layers);
  return ImageManifestFacts{std::move(manifest->config.digest), std::move(manifest->layers), manifest->config.size,
                            encryption};
}

}  // namespace kelvo::registry
