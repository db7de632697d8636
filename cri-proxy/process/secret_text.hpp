#pragma once

#include <string>

#include "crypto/bindings/secret.hpp"

namespace kelvo::cri_proxy::process {

// Moves a secret out of a plain string into a wiped buffer; the string's
// bytes are overwritten.
crypto::bindings::SecretBytes take_secret(std::string&& text);

}  // namespace kelvo::cri_proxy::process
