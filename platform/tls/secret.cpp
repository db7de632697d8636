/*
 * Clears a secret's whole inline buffer, including bytes beyond len_, when the destructor runs.
 */
#include "platform/tls/secret.hpp"

#include "crypto/bindings/secret.hpp"

namespace kelvo::platform::tls {

void Secret::wipe() { crypto::bindings::zeroize(bytes_); }

}  // namespace kelvo::platform::tls
