#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/x509/certificate.hpp"

namespace kelvo::platform::tls::x509 {

// The name a client asked for: an IP address (4 or 16 bytes) or a DNS name
// in lower case without a trailing dot.
struct ServerName {
  std::string dns;
  std::vector<std::uint8_t> ip;
};

std::string ascii_lower(std::string_view text);

std::optional<ServerName> parse_server_name(std::string_view text);

// RFC 6125/9525 as the usual server rules have it: DNS names against dNSName
// entries case-insensitively, a wildcard only as the whole left-most label and
// over at least two further labels; IP addresses exactly, against iPAddress
// entries only. The subject's common name is never consulted.
bool matches_server_name(const Certificate& certificate, const ServerName& name);

}  // namespace kelvo::platform::tls::x509
