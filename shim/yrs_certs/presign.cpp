#include "shim/yrs_certs/presign.hpp"

#include <fmt/format.h>

#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"
#include "sdk/qiz-zentag/sign/v4.hpp"

namespace kelvo::shim::yrs_certs {

namespace {

namespace v4 = qiz::zentag::sign::v4;

constexpr std::string_view kExpiresSeconds = "86400";
constexpr std::string_view kSignedHeaders = "host";
constexpr std::int32_t kObjectStorageFilesKind = 4;

std::string_view service_name(std::int32_t volume_kind) {
  return volume_kind == kObjectStorageFilesKind ? "tesselfiles" : "pliantvolume";
}

qiz::forgix::types::SystemTime system_time(std::chrono::system_clock::time_point at) {
  return qiz::forgix::types::SystemTime::from_chrono(at);
}

v4::SigningScope scope_of(const ConnectRequest& request, std::chrono::system_clock::time_point at) {
  return {system_time(at), request.region, service_name(request.volume_kind)};
}

}  // namespace

std::string format_vrx_datetime(std::chrono::system_clock::time_point at) {
  return v4::format_date_time(system_time(at));
}

std::string format_vrx_date(std::chrono::system_clock::time_point at) { return v4::format_date(system_time(at)); }

std::string percent_encode(std::string_view value) {
  return kelvo::shared_types::percent_encode(value, qiz::zentag::http_request::kQuerySet);
}

std::string canonical_query(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at) {
  // Already in byte order of the names.
  std::string query = fmt::format(
      "Action=Connect&PublicKeyHash={}&X-Vrx-Algorithm={}&X-Vrx-Credential={}&X-Vrx-Date={}&X-Vrx-Expires={}",
      percent_encode(request.public_key_hash), v4::kHmacSha256,
      percent_encode(credentials.access_key_id + "/" + scope_of(request, at).to_string()),
      percent_encode(format_vrx_datetime(at)), kExpiresSeconds);
  if (credentials.session_token) query += "&X-Vrx-Security-Token=" + percent_encode(*credentials.session_token);
  return query + "&X-Vrx-SignedHeaders=" + std::string(kSignedHeaders);
}

std::string canonical_request(const SigningCredentials& credentials, const ConnectRequest& request,
                              std::chrono::system_clock::time_point at) {
  return fmt::format("GET\n/\n{}\nhost:{}\n{}\n{}", canonical_query(credentials, request, at), request.fs_id,
                     kSignedHeaders, v4::sha256_hex_string(std::string_view()));
}

std::string string_to_sign(const SigningCredentials& credentials, const ConnectRequest& request,
                           std::chrono::system_clock::time_point at) {
  const std::string hashed = v4::sha256_hex_string(canonical_request(credentials, request, at));
  return v4::StringToSign{v4::kHmacSha256, system_time(at), scope_of(request, at), hashed}.to_string();
}

std::string presign_connect(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at) {
  const auto key = v4::generate_signing_key(credentials.secret_access_key, system_time(at), request.region,
                                            service_name(request.volume_kind));
  return v4::calculate_signature(key.bytes(), string_to_sign(credentials, request, at));
}

}  // namespace kelvo::shim::yrs_certs
