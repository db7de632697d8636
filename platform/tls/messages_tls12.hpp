// The TLS 1.2 handshake messages of an ECDHE handshake (RFC 5246, section
// 7.4; RFC 8422, section 5). Decoders take a whole message, header
// included, and refuse malformed ones with the alert to send.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/tls/alert.hpp"
#include "platform/tls/messages.hpp"

namespace kelvo::platform::tls {

// Certificate: the DER chain, end entity first; empty when there is none.
TlsResult<std::vector<std::vector<std::uint8_t>>> decode_certificate_tls12(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_certificate_tls12(std::span<const std::vector<std::uint8_t>> chain);

// ServerKeyExchange of a named curve.
struct ServerKeyExchange {
  std::uint16_t group = 0;
  std::vector<std::uint8_t> public_point;
  std::uint16_t scheme = 0;
  std::vector<std::uint8_t> signature;
};

TlsResult<ServerKeyExchange> decode_server_key_exchange(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_server_key_exchange(const ServerKeyExchange& exchange);
// What the server signs: both randoms and the curve parameters.
std::vector<std::uint8_t> server_key_exchange_signed_content(const HelloRandom& client_random,
                                                             const HelloRandom& server_random,
                                                             const ServerKeyExchange& exchange);

// CertificateRequest: certificate types and signature schemes (the
// authorities are not used).
TlsResult<CertificateRequest> decode_certificate_request_tls12(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_certificate_request_tls12(const CertificateRequest& request);

TlsResult<void> decode_server_hello_done(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_server_hello_done();

// ClientKeyExchange: our public point.
std::vector<std::uint8_t> encode_client_key_exchange(std::span<const std::uint8_t> public_point);
TlsResult<std::vector<std::uint8_t>> decode_client_key_exchange(std::span<const std::uint8_t> message);

}  // namespace kelvo::platform::tls
