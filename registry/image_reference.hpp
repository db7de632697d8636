#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Image references: the reference grammar, the default registry's
// conventions, and the parser interface the image lookups take (tests give
// them tables).
namespace kelvo::registry {

// The default public registry, and its legacy index name, rewritten to it.
inline constexpr std::string_view kDefaultRegistry = "docker.io";
inline constexpr std::string_view kLegacyDefaultRegistry = "index.docker.io";
inline constexpr std::size_t kMaxRepositoryLength = 255;

enum class ImageReferenceError {
  DigestInvalidFormat,
  DigestInvalidLength,
  DigestUnsupported,
  NameEmpty,
  NameTooLong,
  ReferenceInvalidFormat,
};

std::string to_string(ImageReferenceError error);

struct ImageReference {
  std::string registry;               // host as written, with ":port" when one was
  std::string repository;             // "/"-separated path, "library/" prefixed for official images
  std::optional<std::string> tag;     // "latest" when neither tag nor digest was written
  std::optional<std::string> digest;  // as written

  // Checks `text` against the reference grammar and fills in the defaults.
  static std::expected<ImageReference, ImageReferenceError> parse(std::string_view text);

  // registry "/" repository, then ":" tag and "@" digest when present.
  std::string to_string() const;
};

// Why a text is not an image reference, in the parser's own words.
struct ReferenceParseError {
  std::string message;
};

class ReferenceParser {
 public:
  virtual ~ReferenceParser() = default;
  // `text` with the default registry, repository prefix and tag filled in.
  virtual std::expected<ImageReference, ReferenceParseError> parse(std::string_view text) const = 0;
};

// ImageReference::parse behind the interface, its errors as their display texts.
std::shared_ptr<const ReferenceParser> standard_reference_parser();

}  // namespace kelvo::registry
