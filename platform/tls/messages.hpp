// The TLS 1.3 handshake messages a client writes and reads (RFC 8446,
// section 4). Decoders take a whole message, header included, and refuse
// malformed ones with the alert to send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/alert.hpp"

namespace kelvo::platform::tls {

enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kMessageHash = 254,
};

namespace extension {
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kKeyShare = 51;
}  // namespace extension

inline constexpr std::uint16_t kTls13Version = 0x0304;
using HelloRandom = std::array<std::uint8_t, 32>;

// The random of a ServerHello that is a HelloRetryRequest.
inline constexpr HelloRandom kHelloRetryRequestRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

struct KeyShareEntry {
  std::uint16_t group;
  std::vector<std::uint8_t> key_exchange;
};

struct ClientHello {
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
  HelloRandom random{};
  std::vector<std::uint8_t> session_id;
  std::uint16_t cipher_suite = 0;
  std::optional<std::uint16_t> version;         // supported_versions
  std::optional<KeyShareEntry> key_share;       // ServerHello
  std::optional<std::uint16_t> selected_group;  // HelloRetryRequest
  std::optional<std::vector<std::uint8_t>> cookie;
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
  std::vector<std::uint8_t> request_context;
};

TlsResult<CertificateRequest> decode_certificate_request(std::span<const std::uint8_t> message);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  std::vector<std::uint8_t> signature;
};

TlsResult<CertificateVerify> decode_certificate_verify(std::span<const std::uint8_t> message);

// What a server's CertificateVerify signs (RFC 8446, section 4.4.3).
std::vector<std::uint8_t> server_signed_content(std::span<const std::uint8_t> transcript_hash);

std::vector<std::uint8_t> encode_finished(std::span<const std::uint8_t> verify_data);

// KeyUpdate: whether the peer asks for ours.
TlsResult<bool> decode_key_update(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_key_update(bool update_requested);

// The message type and body of a whole message.
HandshakeType message_type(std::span<const std::uint8_t> message);
std::span<const std::uint8_t> message_body(std::span<const std::uint8_t> message);

}  // namespace kelvo::platform::tls
