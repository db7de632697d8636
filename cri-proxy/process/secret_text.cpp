/*
 * Copies the string's bytes first and zeroes the string second, with explicit_bzero because the
 * compiler may drop an ordinary memset here.
 */
#include "cri-proxy/process/secret_text.hpp"

#include <string.h>

namespace kelvo::cri_proxy::process {

crypto::bindings::SecretBytes take_secret(std::string&& text) {
  crypto::bindings::SecretBytes secret(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ::explicit_bzero(text.data(), text.size());
  return secret;
}

}  // namespace kelvo::cri_proxy::process
