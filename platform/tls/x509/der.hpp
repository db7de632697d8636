#pragma once

#include <chrono>

#include <qiz-lc/bytestring.h>

#include "platform/tls/x509/certificate.hpp"

// Small readers over the crypto library's DER parser for what certificates hold.
namespace kelvo::platform::tls::x509::der {

Bytes view(const CBS& cbs);
bool equals(const CBS& cbs, Bytes expected);

// UTCTime or GeneralizedTime in the forms RFC 5280 section 4.1.2.5 allows
// (seconds present, "Z", no fractions).
bool get_time(CBS* cbs, std::chrono::sys_seconds* out);

// A BIT STRING with no unused bits; `out` gets the bytes after the count.
bool get_whole_bit_string(CBS* cbs, CBS* out);

}  // namespace kelvo::platform::tls::x509::der
