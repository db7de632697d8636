/*
 * Turns TLS 1.2 handshake messages into byte vectors and back. Each decoder first has body_reader
 * open the body for the expected type, then reads length-prefixed fields in wire order and demands
 * that nothing is left over, so trailing bytes count as malformed. Encoders hand handshake_message
 * a callback that writes just the body. The functions share no state, and decoded results are
 * copies that outlive the input. Signatures and points are carried as bytes here, so checking them
 * is up to the caller.
 */
#include "platform/tls/messages_tls12.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

namespace {

constexpr std::uint8_t kNamedCurve = 3;

// Used both for the message and for the content that gets signed, so the two cannot drift apart; a
// difference of one byte would make the signature fail. A 32-byte X25519 point gives 03 00 1d 20
// and then the point, 36 bytes.
void write_curve_params(WireWriter& w, const ServerKeyExchange& exchange) {
  w.u8(kNamedCurve);
  w.u16(exchange.group);
  w.vector(1, [&] { w.bytes(exchange.public_point); });
}

}  // namespace

// Walks two nested levels of 24-bit lengths. One 500-byte certificate makes an entry of 503 bytes,
// so the list length is 503 and the body 506. An empty list yields an empty chain rather than an
// error, so callers must handle that case; an empty entry is refused.
TlsResult<std::vector<std::vector<std::uint8_t>>> decode_certificate_tls12(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kCertificate, "Certificate");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto list = reader->vector24();
  if (!list || !reader->empty()) return malformed("Certificate");
  std::vector<std::vector<std::uint8_t>> chain;
  WireReader entries(*list);
  while (!entries.empty()) {
    const auto der = entries.vector24();
    if (!der || der->empty()) return malformed("Certificate");
    chain.emplace_back(der->begin(), der->end());
  }
  return chain;
}

std::vector<std::uint8_t> encode_certificate_tls12(std::span<const std::vector<std::uint8_t>> chain) {
  return handshake_message(HandshakeType::kCertificate, [&](WireWriter& w) {
    w.vector(3, [&] {
      for (const auto& der : chain) w.vector(3, [&] { w.bytes(der); });
    });
  });
}

TlsResult<ServerKeyExchange> decode_server_key_exchange(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kServerKeyExchange, "ServerKeyExchange");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto curve_type = reader->u8();
  if (!curve_type) return malformed("ServerKeyExchange");
  // Checked before the rest is read, because other curve types lay out their parameters
  // differently and the reads below would misinterpret them.
  if (*curve_type != kNamedCurve) {
    return refuse(Alert::kIllegalParameter, fmt::format("ServerKeyExchange of curve type {}", *curve_type));
  }
  const auto group = reader->u16();
  const auto point = reader->vector8();
  const auto scheme = reader->u16();
  const auto signature = reader->vector16();
  // The four reads are checked together here, before any of them is dereferenced. An empty point
  // is refused.
  if (!group || !point || point->empty() || !scheme || !signature || !reader->empty()) {
    return malformed("ServerKeyExchange");
  }
  return ServerKeyExchange{*group, {point->begin(), point->end()}, *scheme, {signature->begin(), signature->end()}};
}

std::vector<std::uint8_t> encode_server_key_exchange(const ServerKeyExchange& exchange) {
  return handshake_message(HandshakeType::kServerKeyExchange, [&](WireWriter& w) {
    write_curve_params(w, exchange);
    w.u16(exchange.scheme);
    w.vector(2, [&] { w.bytes(exchange.signature); });
  });
}

// The order is fixed: client random, server random, parameters. With 32-byte randoms and an X25519
// point that is 32 + 32 + 36 = 100 bytes. The scheme and signature fields of the exchange are not
// covered, so a signer can call this before filling them in.
std::vector<std::uint8_t> server_key_exchange_signed_content(const HelloRandom& client_random,
                                                             const HelloRandom& server_random,
                                                             const ServerKeyExchange& exchange) {
  std::vector<std::uint8_t> content;
  WireWriter w(content);
  w.bytes(client_random);
  w.bytes(server_random);
  write_curve_params(w, exchange);
  return content;
}

TlsResult<CertificateRequest> decode_certificate_request_tls12(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kCertificateRequest, "CertificateRequest");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto types = reader->vector8();
  // The schemes sit between the types and the authorities. The authorities are read just to check
  // their framing and are then dropped.
  const auto schemes = reader->vector16();
  const auto authorities = reader->vector16();
  if (!types || types->empty() || !schemes || !authorities || !reader->empty()) return malformed("CertificateRequest");
  auto scheme_values = read_u16_list(*schemes);
  if (!scheme_values) return malformed("CertificateRequest");
  // The first member stays empty, as no field of this message fills it.
  return CertificateRequest{{}, std::move(*scheme_values), {types->begin(), types->end()}};
}

std::vector<std::uint8_t> encode_certificate_request_tls12(const CertificateRequest& request) {
  return handshake_message(HandshakeType::kCertificateRequest, [&](WireWriter& w) {
    w.vector(1, [&] { w.bytes(request.certificate_types); });
    w.vector(2, [&] {
      for (const auto scheme : request.signature_schemes) w.u16(scheme);
    });
    // An empty authorities list still needs its two-byte zero length; without it the decoder above
    // would find a field missing.
    w.vector(2, [] {});
  });
}

TlsResult<void> decode_server_hello_done(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kServerHelloDone, "ServerHelloDone");
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (!reader->empty()) return malformed("ServerHelloDone");
  return {};
}

// The message is its header alone, with a body length of zero, which is what the decoder insists
// on.
std::vector<std::uint8_t> encode_server_hello_done() {
  return handshake_message(HandshakeType::kServerHelloDone, [](WireWriter&) {});
}

std::vector<std::uint8_t> encode_client_key_exchange(std::span<const std::uint8_t> public_point) {
  return handshake_message(HandshakeType::kClientKeyExchange,
                           [&](WireWriter& w) { w.vector(1, [&] { w.bytes(public_point); }); });
}

TlsResult<std::vector<std::uint8_t>> decode_client_key_exchange(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kClientKeyExchange, "ClientKeyExchange");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto point = reader->vector8();
  if (!point || !reader->empty()) return malformed("ClientKeyExchange");
  return std::vector<std::uint8_t>(point->begin(), point->end());
}

}  // namespace kelvo::platform::tls
