#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace kelvo::cri_proxy::forward {

// Request lines show at most this many bytes of a message's debug form.
inline constexpr std::size_t kRequestTextLimit = 100;

// A message as "Type { field: value, ... }" in declaration order ("Type" alone
// without fields); set sub-messages as Some(...), unset ones as None, strings
// quoted and escaped. Credential fields and environment values show a
// placeholder, never their value.
std::string debug_form(const google::protobuf::Message& message);

// `text` whole when it fits the limit, else its longest prefix within the
// limit that ends on a UTF-8 character boundary, followed by "...".
std::string cut_request_text(std::string_view text);

// Bytes as their decimal values: "[1, 2]".
std::string byte_list(std::string_view bytes);

}  // namespace kelvo::cri_proxy::forward
