#pragma once

#include <chrono>
#include <expected>
#include <span>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// RFC 5280 section 6.1 for a server certificate, signatures aside (those are
// checked while the path is built): `path` runs from the end entity up to the
// certificate the anchor signed.
std::expected<void, CertError> check_path_rules(std::span<const Certificate* const> path, const Certificate& anchor,
                                                std::chrono::sys_seconds now);

}  // namespace kelvo::platform::tls::x509
