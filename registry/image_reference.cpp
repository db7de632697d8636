/*
 * Turns the text of an image reference into registry, repository, tag and digest. A regular
 * expression first decides whether the text is a reference at all and cuts it into name, tag and
 * digest. The name is then split into registry and repository, the default registry's conventions
 * are applied, and the length and the digest are checked on the result. The parser object at the
 * end offers the same steps through an interface, with errors turned into text.
 */
#include "registry/image_reference.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "shared-types/validators.hpp"

namespace kelvo::registry {

namespace {

// Group 1 the name (registry part and path), 2 the tag, 3 the digest.
constexpr std::string_view kReferencePattern =
    R"(^((?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))+)?(?::[0-9]+)?/)?[a-z0-9]+(?:(?:(?:[._]|__|[-]*)[a-z0-9]+)+)?(?:(?:/[a-z0-9]+(?:(?:(?:[._]|__|[-]*)[a-z0-9]+)+)?)+)?)(?::([\w][\w.-]{0,127}))?(?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}))?$)";

constexpr std::string_view kOfficialPrefix = "library/";
constexpr std::string_view kDefaultTag = "latest";

// Compiled on the first call and then shared; the initialisation of a local static is thread-safe.
const RE2& reference_pattern() {
  // Bytes, not UTF-8: every class in the grammar is ASCII.
  static const RE2 pattern(re2::StringPiece(kReferencePattern.data(), kReferencePattern.size()), [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }());
  return pattern;
}

// The registry part of `name` and the rest, by the first component's look.
std::pair<std::string, std::string> split_registry(std::string_view name) {
  const auto slash = name.find('/');
  // Without a slash there is no registry part: "localhost:5000" is the name "localhost" with the
  // tag "5000".
  if (slash == std::string_view::npos) return {std::string(kDefaultRegistry), std::string(name)};
  const auto first = name.substr(0, slash);
  // Only a dot, a colon or the exact word "localhost" makes the first component a host.
  // "example.com/app" is split there, while "team/app" stays whole as a repository of the default
  // registry.
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
    return {std::string(first), std::string(name.substr(slash + 1))};
  }
  return {std::string(kDefaultRegistry), std::string(name)};
}

std::expected<void, ImageReferenceError> check_digest(std::string_view digest) {
  const auto colon = digest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(ImageReferenceError::DigestInvalidFormat);
  const auto hex_length = shared_types::digest_hex_length(digest.substr(0, colon));
  if (!hex_length) return std::unexpected(ImageReferenceError::DigestUnsupported);
  // Counts the characters after the colon; the grammar has already limited them to hex digits, but
  // only asks for at least 32.
  if (digest.size() - colon - 1 != *hex_length) return std::unexpected(ImageReferenceError::DigestInvalidLength);
  return {};
}

class StandardReferenceParser final : public ReferenceParser {
 public:
  std::expected<ImageReference, ReferenceParseError> parse(std::string_view text) const override {
    auto parsed = ImageReference::parse(text);
    if (!parsed) return std::unexpected(ReferenceParseError{to_string(parsed.error())});
    return std::move(*parsed);
  }
};

}  // namespace

std::string to_string(ImageReferenceError error) {
  switch (error) {
    case ImageReferenceError::DigestInvalidFormat:
      return "invalid checksum digest format";
    case ImageReferenceError::DigestInvalidLength:
      return "invalid checksum digest length";
    case ImageReferenceError::DigestUnsupported:
      return "unsupported digest algorithm";
    case ImageReferenceError::NameEmpty:
      return "repository name must have at least one component";
    case ImageReferenceError::NameTooLong:
      return fmt::format("repository name must not be more than {} characters", kMaxRepositoryLength);
    case ImageReferenceError::ReferenceInvalidFormat:
      return "invalid reference format";
  }
  // Reached only by a value outside the enumerators; the switch has no default case, so a compiler
  // can warn about a new one left out.
  return "invalid reference format";
}

std::expected<ImageReference, ImageReferenceError> ImageReference::parse(std::string_view text) {
  // The grammar would refuse empty text too; the early return gives it a more precise error.
  if (text.empty()) return std::unexpected(ImageReferenceError::NameEmpty);
  // The whole match, then the three groups; a group that did not take part has no data.
  std::array<re2::StringPiece, 4> groups;
  if (!reference_pattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                                 groups.data(), static_cast<int>(groups.size()))) {
    return std::unexpected(ImageReferenceError::ReferenceInvalidFormat);
  }
  const auto group = [&](std::size_t index) -> std::optional<std::string_view> {
    if (groups[index].data() == nullptr) return std::nullopt;
    return std::string_view(groups[index].data(), groups[index].size());
  };
  // Group 1 is not optional in the pattern, so a match gives it data. The views point into `text`,
  // and the fields below take copies.
  const std::string_view name = *group(1);
  const auto tag = group(2);
  const auto digest = group(3);
  ImageReference reference;
  std::tie(reference.registry, reference.repository) = split_registry(name);
  // The legacy name must be rewritten before the prefix test: "index.docker.io/nginx" first
  // becomes "docker.io", and only then gets "library/nginx".
  if (reference.registry == kLegacyDefaultRegistry) reference.registry = kDefaultRegistry;
  if (reference.registry == kDefaultRegistry && reference.repository.find('/') == std::string::npos) {
    reference.repository.insert(0, kOfficialPrefix);
  }
  // Measured after the prefix went in, so its 8 characters count: a bare name on the default
  // registry may have at most 247.
  if (reference.repository.size() > kMaxRepositoryLength) return std::unexpected(ImageReferenceError::NameTooLong);
  if (digest) {
    if (auto checked = check_digest(*digest); !checked) return std::unexpected(checked.error());
    reference.digest = std::string(*digest);
  }
  if (tag) {
    // A written tag is kept beside a digest. With a digest alone the tag stays empty, since
    // "latest" would claim something the text did not say.
    reference.tag = std::string(*tag);
  } else if (!digest) {
    reference.tag = std::string(kDefaultTag);
  }
  return reference;
}

// Writes the filled-in form, not the original text: "nginx" comes back as
// "docker.io/library/nginx:latest".
std::string ImageReference::to_string() const {
  std::string text = registry + "/" + repository;
  if (tag) text += ":" + *tag;
  if (digest) text += "@" + *digest;
  return text;
}

std::shared_ptr<const ReferenceParser> standard_reference_parser() {
  static const auto parser = std::make_shared<const StandardReferenceParser>();
  return parser;
}

}  // namespace kelvo::registry
