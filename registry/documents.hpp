#pragma once

#include <cstdint>
#include <string_view>

// What the registry client takes as a document (a manifest, an index) and
// which platform it picks from an index.
namespace kelvo::registry {

// Documents are held whole in memory; none may be larger than this.
inline constexpr std::uint64_t kMaxDocumentBytes = 4393216;

// The guest's platform: the architecture taken from an image index, always for "linux".
inline constexpr std::string_view kNodeOs = "linux";
inline constexpr std::string_view kNodeArch = "arm64";

}  // namespace kelvo::registry
