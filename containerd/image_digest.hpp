#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "containerd/services/images/v1/images.pb.h"
#include "platform/error/error.hpp"

namespace kelvo::containerd {

// The chain id of an image's top layer, by which its snapshot and host image are found.
// A constructor, not an aggregate: it is passed as a temporary to coroutines,
// which g++ 12 miscompiles for aggregates.
struct ChainId {
  ChainId() = default;
  ChainId(std::string algorithm, std::string hex) : algorithm(std::move(algorithm)), hex(std::move(hex)) {}

  std::string algorithm;  // "sha256", "sha384" or "sha512"
  std::string hex;        // hex digits of either case, not empty

  // "<algorithm>:<hex>".
  std::string to_string() const;

  friend auto operator<=>(const ChainId&, const ChainId&) = default;
};

// "sha256:" and the hex of the SHA-256 of `bytes`.
std::string sha256_digest(std::span<const std::uint8_t> bytes);
std::string sha256_digest(std::string_view bytes);

// The OCI ChainID of the top layer of `diff_ids` (bottom layer first).
platform::Result<ChainId> compute_chain_ids(std::span<const std::string> diff_ids);

// The chain id of the top layer of an OCI image configuration blob.
platform::Result<ChainId> parse_image_configuration(std::string_view config);

// Fails with "digest mismatch: expected <expected>, got <actual>".
platform::Result<void> verify_digest(std::string_view bytes, std::string_view expected);

// The `original-manifest` label of an image record that is the placeholder of
// an encrypted pull (its target is the `synthetic-manifest` label); nothing
// for an ordinary image.
std::optional<std::string> original_manifest_for(const ::containerd::services::images::v1::Image& image);

// Whether `image` is the encrypted-pull placeholder of the manifest `digest`.
bool is_synthetic_of(const ::containerd::services::images::v1::Image& image, std::string_view digest);

}  // namespace kelvo::containerd
