// Any bytes as a fetched manifest: the reader must never crash, and a
// classification found always agrees with the layers it returns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/layers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::registry::LayerEncryption;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto facts = kelvo::registry::deserialize_image_manifest(bytes);
  if (!facts) return 0;
  const auto encrypted = std::ranges::count_if(facts->layers, [](const auto& layer) {
    return layer.media_type.find(kelvo::registry::kEncryptedMediaTypeMark) != std::string::npos;
  });
  const auto expected = encrypted == 0 ? LayerEncryption::None
                        : static_cast<std::size_t>(encrypted) == facts->layers.size() ? LayerEncryption::All
                                                                                      : LayerEncryption::Mixed;
  if (facts->layer_encryption != expected) std::abort();
  return 0;
}
