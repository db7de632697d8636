#include "registry/reference_forms.hpp"

#include "shared-types/quoted.hpp"
#include "shared-types/validators.hpp"

namespace kelvo::registry {

std::expected<ImageReference, RegistryError> parse_reference(const ReferenceParser& parser, std::string_view text) {
  auto parsed = parser.parse(text);
  if (!parsed) {
    return std::unexpected(
        RegistryError::InvalidReference{shared_types::quoted(text) + ": " + parsed.error().message});
  }
  return std::move(*parsed);
}

bool is_index_media_type(std::string_view media_type) {
  return media_type.find("image.index") != std::string_view::npos ||
         media_type.find("manifest.list") != std::string_view::npos;
}

std::expected<std::string, RegistryError> normalize_image_reference(const ReferenceParser& parser,
                                                                    std::string_view text) {
  if (shared_types::is_valid_digest(text)) return std::string(text);
  auto reference = parse_reference(parser, text);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (reference->tag && reference->digest) reference->tag.reset();
  return reference->to_string();
}

std::expected<std::string, RegistryError> pinned_image_reference(const ReferenceParser& parser,
                                                                 std::string_view text, std::string_view digest) {
  if (shared_types::is_valid_digest(text)) return std::unexpected(RegistryError::ImageIdReference{std::string(text)});
  auto reference = parse_reference(parser, text);
  if (!reference) return std::unexpected(std::move(reference.error()));
  reference->tag.reset();
  reference->digest = std::string(digest);
  return reference->to_string();
}

}  // namespace kelvo::registry
