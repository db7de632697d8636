#include "registry/image_reference.hpp"

namespace kelvo::registry {

namespace {

class UnavailableReferenceParser final : public ReferenceParser {
 public:
  std::expected<ImageReference, ReferenceParseError> parse(std::string_view) const override {
    return std::unexpected(ReferenceParseError{"image reference parser not available in this build"});
  }
};

}  // namespace

std::string ImageReference::to_string() const {
  std::string text = registry + "/" + repository;
  if (tag) text += ":" + *tag;
  if (digest) text += "@" + *digest;
  return text;
}

std::shared_ptr<const ReferenceParser> unavailable_reference_parser() {
  static const auto parser = std::make_shared<const UnavailableReferenceParser>();
  return parser;
}

}  // namespace kelvo::registry
