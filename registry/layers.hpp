#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "registry/oci.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::registry {

// Whether a manifest's layers are encrypted: none of them (also for no
// layers), all of them, or some.
enum class LayerEncryption { None, All, Mixed };

std::string_view to_string(LayerEncryption encryption);

// A layer counts as encrypted when its media type holds this anywhere.
inline constexpr std::string_view kEncryptedMediaTypeMark = "+encrypted";

struct ImageManifestFacts {
  std::string config_digest;
  std::vector<oci::Descriptor> layers;
  std::uint64_t config_size = 0;
  LayerEncryption layer_encryption = LayerEncryption::None;
};

// Reads a fetched image manifest (Parse "manifest: ..." when it is not one,
// "unsupported manifest schemaVersion: N" unless it is version 2), logs each
// layer at info level (annotation keys quoted, never their values) and
// classifies the layers.
std::expected<ImageManifestFacts, RegistryError> deserialize_image_manifest(std::string_view bytes);

}  // namespace kelvo::registry
