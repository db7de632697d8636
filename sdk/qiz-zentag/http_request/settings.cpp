#include "sdk/qiz-zentag/http_request/settings.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::zentag::http_request {

std::vector<std::string> default_excluded_headers() {
  return {"authorization", "user-agent", "x-vorp-trace-id", "transfer-encoding"};
}

std::string_view to_string(PercentEncodingMode mode) {
  return mode == PercentEncodingMode::Double ? "Double" : "Single";
}
std::string_view to_string(PayloadChecksumKind kind) {
  return kind == PayloadChecksumKind::XVrxSha256 ? "XVrxSha256" : "NoHeader";
}
std::string_view to_string(SignatureLocation location) {
  return location == SignatureLocation::Headers ? "Headers" : "QueryParams";
}
std::string_view to_string(UriPathNormalizationMode mode) {
  return mode == UriPathNormalizationMode::Enabled ? "Enabled" : "Disabled";
}
std::string_view to_string(SessionTokenMode mode) { return mode == SessionTokenMode::Include ? "Include" : "Exclude"; }

std::string debug_text(const SigningSettings& settings) {
  std::string expires = "None";
  if (settings.expires_in) expires = "Some(" + types::duration_text(*settings.expires_in) + ")";
  std::string excluded = "None";
  if (settings.excluded_headers) {
    std::vector<std::string> quoted;
    for (const std::string& name : *settings.excluded_headers) quoted.push_back(types::quoted_text(name));
    excluded = "Some(" + types::debug_string(quoted) + ")";
  }
  std::string override_name = "None";
  if (settings.session_token_name_override) {
    override_name = "Some(" + types::quoted_text(*settings.session_token_name_override) + ")";
  }
  return fmt::format(
      "SigningSettings {{ percent_encoding_mode: {}, payload_checksum_kind: {}, signature_location: {}, "
      "expires_in: {}, excluded_headers: {}, uri_path_normalization_mode: {}, session_token_mode: {}, "
      "session_token_name_override: {} }}",
      to_string(settings.percent_encoding_mode), to_string(settings.payload_checksum_kind),
      to_string(settings.signature_location), expires, excluded, to_string(settings.uri_path_normalization_mode),
      to_string(settings.session_token_mode), override_name);
}

}  // namespace qiz::zentag::http_request
