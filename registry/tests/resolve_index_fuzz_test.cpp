// Any bytes as an index without digests to check: resolving must never
// crash, and the digest it picks is that of a linux entry for the node's
// architecture.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/documents.hpp"
#include "registry/manifest.hpp"
#include "registry/oci.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto picked = kelvo::registry::resolve_index(bytes, std::nullopt, std::nullopt);
  if (!picked) return 0;
  const auto index = kelvo::registry::oci::read_image_index(bytes);
  if (!index) std::abort();
  const bool listed = std::ranges::any_of(index->manifests, [&](const auto& entry) {
    return entry.digest == *picked && entry.platform && entry.platform->os == kelvo::registry::kNodeOs &&
           entry.platform->architecture == kelvo::registry::kNodeArch;
  });
  if (!listed) std::abort();
  return 0;
}
