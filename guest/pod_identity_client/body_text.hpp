#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::guest::pod_identity_client {

// The text of a body whose Content-Type is `content_type`, decoded with the
// charset that names: UTF-8, UTF-16 (either order) or the Western
// single-byte one (windows-1252, which ISO-8859-1, Latin-1 and ASCII labels
// stand for on the web). No charset, or one of another family, reads as
// UTF-8; a byte-order mark at the start overrules the label. Bytes that do
// not decode become U+FFFD.
std::string body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace kelvo::guest::pod_identity_client
