// TLS alerts and the error every TLS operation reports: the alert that goes
// (or came) with it and what went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvo::platform::tls {

enum class Alert : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// The registry's name ("bad_record_mac"), or "unknown alert <n>".
std::string alert_name(Alert alert);

class TlsError {
 public:
  // We refuse: `alert` is what we send the peer.
  static TlsError local(Alert alert, std::string message) { return TlsError(alert, std::move(message), false); }
  // The peer sent `alert`.
  static TlsError from_peer(Alert alert) { return TlsError(alert, "peer sent alert " + alert_name(alert), true); }

  Alert alert() const { return alert_; }
  bool from_peer() const { return from_peer_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  TlsError(Alert alert, std::string message, bool from_peer)
      : alert_(alert), message_(std::move(message)), from_peer_(from_peer) {}

  Alert alert_;
  std::string message_;
  bool from_peer_;
};

template <class T>
using TlsResult = std::expected<T, TlsError>;

inline std::unexpected<TlsError> refuse(Alert alert, std::string message) {
  return std::unexpected(TlsError::local(alert, std::move(message)));
}

}  // namespace kelvo::platform::tls
