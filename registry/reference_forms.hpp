#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "registry/image_reference.hpp"
#include "registry/registry_error.hpp"

// The two normal forms of an image reference that image lookups agree on,
// and the test for index media types.
namespace kelvo::registry {

// Whether `media_type` names an OCI image index or a Docker manifest list.
bool is_index_media_type(std::string_view media_type);

// `text` parsed, or InvalidReference naming it quoted (it comes from kubelet;
// quoting keeps control characters out of log lines).
std::expected<ImageReference, RegistryError> parse_reference(const ReferenceParser& parser, std::string_view text);

// An image id unchanged; otherwise the parsed reference with its defaults,
// without its tag when it also has a digest.
std::expected<std::string, RegistryError> normalize_image_reference(const ReferenceParser& parser,
                                                                    std::string_view text);

// registry "/" repository "@" `digest`; an image id is refused (ImageIdReference).
std::expected<std::string, RegistryError> pinned_image_reference(const ReferenceParser& parser,
                                                                 std::string_view text, std::string_view digest);

}  // namespace kelvo::registry
