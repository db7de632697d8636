#include "containerd/image_digest.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "annotations/keys.hpp"
#include "crypto/bindings/digest.hpp"
#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::containerd {

namespace {

namespace json = platform::json;

constexpr std::string_view kAlgorithms[] = {"sha256", "sha384", "sha512"};

// Splits a chain id at its first colon and checks both halves.
platform::Result<ChainId> check_chain_id(const std::string& value) {
  const auto colon = value.find(':');
  ChainId id =
      colon == std::string::npos ? ChainId{"sha256", value} : ChainId{value.substr(0, colon), value.substr(colon + 1)};
  if (std::ranges::find(kAlgorithms, id.algorithm) == std::end(kAlgorithms)) {
    return std::unexpected(platform::Error(fmt::format(R"(invalid chain_id: algorithm must be one of ["{}"]: {})",
                                                       fmt::join(kAlgorithms, R"(", ")"), value)));
  }
  if (id.hex.empty()) return std::unexpected(platform::Error("invalid chain_id: empty hex portion"));
  if (!std::ranges::all_of(id.hex, [](char c) { return shared_types::is_hex_digit(c); })) {
    return std::unexpected(
        platform::Error(fmt::format("invalid chain_id: hex portion contains non-hex characters: {}", value)));
  }
  return id;
}

// The members of an OCI image configuration, checked for shape; only
// rootfs.diff_ids is used. Unknown members are ignored.
platform::Result<std::vector<std::string>> read_diff_ids(std::string_view config) {
  auto document = json::parse_strict(config);
  if (!document) return std::unexpected(std::move(document.error()));
  const json::Json& root = *document;
  if (!root.is_object())
    return std::unexpected(platform::Error("invalid type: expected an OCI image configuration object"));
  for (const auto* name : {"created", "author", "os.version", "variant"}) {
    if (auto checked = json::expect_optional_string(root, name); !checked) return std::unexpected(checked.error());
  }
  if (auto checked = json::expect_optional_strings(root, "os.features"); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = json::expect_optional_object(root, "config"); !checked) return std::unexpected(checked.error());
  if (auto checked = json::expect_optional_objects(root, "history"); !checked) return std::unexpected(checked.error());
  for (const auto* name : {"architecture", "os"}) {
    if (auto read = json::required_string(root, name); !read) return std::unexpected(read.error());
  }
  auto rootfs = json::required_object(root, "rootfs");
  if (!rootfs) return std::unexpected(std::move(rootfs.error()));
  if (auto type = json::required_string(**rootfs, "type"); !type) return std::unexpected(type.error());
  return json::required_strings(**rootfs, "diff_ids");
}

}  // namespace

std::string ChainId::to_string() const { return fmt::format("{}:{}", algorithm, hex); }

std::string sha256_digest(std::span<const std::uint8_t> bytes) {
  return "sha256:" + crypto::bindings::digest::sha256_hex(bytes);
}

std::string sha256_digest(std::string_view bytes) { return "sha256:" + crypto::bindings::digest::sha256_hex(bytes); }

platform::Result<ChainId> compute_chain_ids(std::span<const std::string> diff_ids) {
  if (diff_ids.empty()) return std::unexpected(platform::Error("diff_ids must not be empty"));
  std::string chain = diff_ids.front();
  for (const auto& diff_id : diff_ids.subspan(1)) chain = sha256_digest(fmt::format("{} {}", chain, diff_id));
  return check_chain_id(chain);
}

platform::Result<ChainId> parse_image_configuration(std::string_view config) {
  auto diff_ids = read_diff_ids(config);
  if (!diff_ids) return std::unexpected(std::move(diff_ids.error()).with_context("parse OCI image configuration"));
  return compute_chain_ids(*diff_ids);
}

platform::Result<void> verify_digest(std::string_view bytes, std::string_view expected) {
  const std::string actual = sha256_digest(bytes);
  if (actual != expected) {
    return std::unexpected(platform::Error(fmt::format("digest mismatch: expected {}, got {}", expected, actual)));
  }
  return {};
}

std::optional<std::string> original_manifest_for(const ::containerd::services::images::v1::Image& image) {
  const auto& labels = image.labels();
  const auto original = labels.find(annotations::annotation_key("original-manifest"));
  if (original == labels.end()) return std::nullopt;
  const auto synthetic = labels.find(annotations::annotation_key("synthetic-manifest"));
  if (synthetic == labels.end()) return std::nullopt;
  if (!image.has_target() || image.target().digest() != synthetic->second) return std::nullopt;
  return original->second;
}

bool is_synthetic_of(const ::containerd::services::images::v1::Image& image, std::string_view digest) {
  const auto original = original_manifest_for(image);
  return original && *original == digest;
}

}  // namespace kelvo::containerd
