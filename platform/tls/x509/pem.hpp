#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::platform::tls::x509 {

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every block of an RFC 7468 text, in order; text before, between and after
// blocks is ignored. A block without its END line, with an END label that is
// not its BEGIN label, or with bad base64 fails the whole text.
Result<std::vector<PemBlock>> parse_pem(std::string_view text);

// The DER of every CERTIFICATE block; blocks of other labels are skipped.
Result<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view text);

}  // namespace kelvo::platform::tls::x509
