#pragma once

#include <expected>

#include <qiz-lc/bytestring.h>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// Reads the contents of the Extensions SEQUENCE into `certificate`.
std::expected<void, CertError> parse_extensions(CBS extensions, Certificate& certificate);

}  // namespace kelvo::platform::tls::x509
