#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A parsed image reference and the parser that fills in a registry's
// defaults. The parser sits behind an interface: this build has none yet.
namespace kelvo::registry {

struct ImageReference {
  std::string registry;
  std::string repository;
  std::optional<std::string> tag;
  std::optional<std::string> digest;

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

// What this build has: every text is refused, saying so.
std::shared_ptr<const ReferenceParser> unavailable_reference_parser();

}  // namespace kelvo::registry
