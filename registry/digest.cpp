/*
 * Checks that a digest is a listed algorithm, a colon and that algorithm's exact length of
 * lower-case hex. Each failed check gives a Parse error that quotes the offending part.
 */
#include "registry/digest.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace kelvo::registry {

namespace {

struct DigestAlgorithm {
  std::string_view name;
  std::size_t hex_length;
};

constexpr std::array<DigestAlgorithm, 2> kAlgorithms{{{"sha256", 64}, {"sha512", 128}}};

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::expected<std::string_view, RegistryError> parse_digest(std::string_view digest) {
  // The first colon splits the text; a second one lands in the encoded part, where lower_hex
  // refuses it.
  const auto colon = digest.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(RegistryError::Parse{fmt::format("missing algorithm in digest: {}", digest)});
  }
  const auto algorithm = digest.substr(0, colon);
  const auto encoded = digest.substr(colon + 1);
  const auto* known = std::ranges::find(kAlgorithms, algorithm, &DigestAlgorithm::name);
  if (known == kAlgorithms.end()) {
    return std::unexpected(RegistryError::Parse{fmt::format("unsupported digest algorithm: {}", algorithm)});
  }
  if (encoded.size() != known->hex_length || !std::ranges::all_of(encoded, lower_hex)) {
    return std::unexpected(RegistryError::Parse{fmt::format("{} encoded portion must be {} lowercase hex chars, got: {}",
                                                            known->name, known->hex_length, encoded)});
  }
  // A view into the static table, not into the argument, so it stays valid after the digest's own
  // text is gone.
  return known->name;
}

}  // namespace kelvo::registry
