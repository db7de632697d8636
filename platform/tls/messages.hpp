// The handshake messages both versions share (RFC 8446, section 4; RFC
// 5246, section 7.4 for the hellos' TLS 1.2 extensions). Decoders take a whole message, header included, and refuse
// malformed ones with the alert to send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/alert.hpp"
#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

enum class HandshakeType : std::uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
  kMessageHash = 254,
};

namespace extension {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kKeyShare = 51;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace extension

inline constexpr std::uint16_t kTls12Version = 0x0303;
inline constexpr std::uint16_t kTls13Version = 0x0304;
using HelloRandom = std::array<std::uint8_t, 32>;

// The last 8 bytes of a server random that says it chose TLS 1.2, or 1.1
// and below, although it speaks TLS 1.3 (RFC 8446, section 4.1.3).
inline constexpr std::array<std::uint8_t, 8> kDowngradeTls12 = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
inline constexpr std::array<std::uint8_t, 8> kDowngradeTls11 = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

// The random of a ServerHello that is a HelloRetryRequest.
inline constexpr HelloRandom kHelloRetryRequestRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct KeyShareEntry {
  std::uint16_t group;
  std::vector<std::uint8_t> key_exchange;
};

struct ClientHello {
  // Offered versions in preference order; with TLS 1.3 among them, sent as
  // supported_versions with key shares; with TLS 1.2, its extensions.
  std::vector<std::uint16_t> versions = {kTls13Version};
  HelloRandom random{};
  std::vector<std::uint8_t> session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::optional<std::string> server_name;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_schemes;
  std::vector<KeyShareEntry> key_shares;
  std::vector<std::string> alpn;
  std::optional<std::vector<std::uint8_t>> cookie;
};

// The whole message, header included.
std::vector<std::uint8_t> encode(const ClientHello& hello);

// A ServerHello or, when its random is the special value, a
// HelloRetryRequest.
struct ServerHello {
  bool retry_request = false;
  std::uint16_t legacy_version = kTls12Version;
  HelloRandom random{};
  std::vector<std::uint8_t> session_id;
  std::uint16_t cipher_suite = 0;
  std::optional<std::uint16_t> version;         // supported_versions
  std::optional<KeyShareEntry> key_share;       // ServerHello
  std::optional<std::uint16_t> selected_group;  // HelloRetryRequest
  std::optional<std::vector<std::uint8_t>> cookie;
  // TLS 1.2 only.
  std::optional<std::vector<std::uint8_t>> renegotiation_info;
  bool extended_master_secret = false;
  std::optional<std::string> alpn;
  bool point_formats = false;

  bool has_tls12_extensions() const { return renegotiation_info || extended_master_secret || alpn || point_formats; }
};

TlsResult<ServerHello> decode_server_hello(std::span<const std::uint8_t> message);

struct EncryptedExtensions {
  std::optional<std::string> alpn;
};

TlsResult<EncryptedExtensions> decode_encrypted_extensions(std::span<const std::uint8_t> message);

struct CertificateMessage {
  std::vector<std::uint8_t> request_context;
  std::vector<std::vector<std::uint8_t>> chain;  // DER, end entity first
};

TlsResult<CertificateMessage> decode_certificate(std::span<const std::uint8_t> message);
// Our Certificate message holding `chain` (empty when we have none).
std::vector<std::uint8_t> encode_certificate(const CertificateMessage& certificate);

struct CertificateRequest {
  std::vector<std::uint8_t> request_context;     // TLS 1.3
  std::vector<std::uint16_t> signature_schemes;  // never empty
  std::vector<std::uint8_t> certificate_types;   // TLS 1.2
};

TlsResult<CertificateRequest> decode_certificate_request(std::span<const std::uint8_t> message);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  std::vector<std::uint8_t> signature;
};

TlsResult<CertificateVerify> decode_certificate_verify(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_certificate_verify(const CertificateVerify& verify);

// What a server's or a client's CertificateVerify signs (RFC 8446,
// section 4.4.3).
std::vector<std::uint8_t> server_signed_content(std::span<const std::uint8_t> transcript_hash);
std::vector<std::uint8_t> client_signed_content(std::span<const std::uint8_t> transcript_hash);

std::vector<std::uint8_t> encode_finished(std::span<const std::uint8_t> verify_data);

// KeyUpdate: whether the peer asks for ours.
TlsResult<bool> decode_key_update(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_key_update(bool update_requested);

// The 16-bit values of a list's body (signature schemes); nothing when it
// is empty or of odd length.
std::optional<std::vector<std::uint16_t>> read_u16_list(std::span<const std::uint8_t> list);

// Writes a handshake message of `type` whose body `write` appends.
template <class Body>
std::vector<std::uint8_t> handshake_message(HandshakeType type, Body&& write) {
  std::vector<std::uint8_t> out;
  WireWriter writer(out);
  writer.u8(static_cast<std::uint8_t>(type));
  writer.vector(3, [&] { write(writer); });
  return out;
}

// For decoders: a decode_error about `what`; the body of `message`, which
// must be of `type` with exactly its length.
std::unexpected<TlsError> malformed(std::string_view what);
TlsResult<WireReader> body_reader(std::span<const std::uint8_t> message, HandshakeType type, std::string_view what);

// The message type and body of a whole message.
HandshakeType message_type(std::span<const std::uint8_t> message);
std::span<const std::uint8_t> message_body(std::span<const std::uint8_t> message);

}  // namespace kelvo::platform::tls
