/*
 * Turns alerts and TLS errors into text for messages and logs. The text of an error depends on
 * which side raised the alert, and both forms take the alert's name from the same function.
 */
#include "platform/tls/alert.hpp"

#include <fmt/format.h>

namespace kelvo::platform::tls {

std::string alert_name(Alert alert) {
  // There is no default case, so that a compiler with switch warnings on can point out an
  // enumerator added without a name.
  switch (alert) {
    case Alert::kCloseNotify:
      return "close_notify";
    case Alert::kUnexpectedMessage:
      return "unexpected_message";
    case Alert::kBadRecordMac:
      return "bad_record_mac";
    case Alert::kRecordOverflow:
      return "record_overflow";
    case Alert::kHandshakeFailure:
      return "handshake_failure";
    case Alert::kBadCertificate:
      return "bad_certificate";
    case Alert::kUnsupportedCertificate:
      return "unsupported_certificate";
    case Alert::kCertificateRevoked:
      return "certificate_revoked";
    case Alert::kCertificateExpired:
      return "certificate_expired";
    case Alert::kCertificateUnknown:
      return "certificate_unknown";
    case Alert::kIllegalParameter:
      return "illegal_parameter";
    case Alert::kUnknownCa:
      return "unknown_ca";
    case Alert::kAccessDenied:
      return "access_denied";
    case Alert::kDecodeError:
      return "decode_error";
    case Alert::kDecryptError:
      return "decrypt_error";
    case Alert::kProtocolVersion:
      return "protocol_version";
    case Alert::kInsufficientSecurity:
      return "insufficient_security";
    case Alert::kInternalError:
      return "internal_error";
    case Alert::kInappropriateFallback:
      return "inappropriate_fallback";
    case Alert::kUserCanceled:
      return "user_canceled";
    case Alert::kNoRenegotiation:
      return "no_renegotiation";
    case Alert::kMissingExtension:
      return "missing_extension";
    case Alert::kUnsupportedExtension:
      return "unsupported_extension";
    case Alert::kUnrecognizedName:
      return "unrecognized_name";
    case Alert::kBadCertificateStatusResponse:
      return "bad_certificate_status_response";
    case Alert::kUnknownPskIdentity:
      return "unknown_psk_identity";
    case Alert::kCertificateRequired:
      return "certificate_required";
    case Alert::kNoApplicationProtocol:
      return "no_application_protocol";
  }
  // Reached by values with no enumerator: an alert read from the peer is a byte cast to Alert, so
  // 41 arrives here and gives "unknown alert 41". The cast to int makes fmt print a number.
  return fmt::format("unknown alert {}", static_cast<int>(alert));
}

std::string TlsError::to_string() const {
  // A peer's message already holds the alert's name, as in "peer sent alert unknown_ca", so
  // nothing is added. A local one gets it appended: "malformed alert (sent alert decode_error)".
  if (from_peer_) return message_;
  return fmt::format("{} (sent alert {})", message_, alert_name(alert_));
}

}  // namespace kelvo::platform::tls
