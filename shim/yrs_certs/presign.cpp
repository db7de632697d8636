#include "shim/yrs_certs/presign.hpp"

#include <span>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/hmac.hpp"

namespace kelvo::shim::yrs_certs {

namespace {

namespace bindings = crypto::bindings;

constexpr std::string_view kAlgorithm = "QIZ4-HMAC-SHA256";
constexpr std::string_view kScopeTerminator = "qiz4_request";
constexpr std::string_view kKeyPrefix = "QIZ4";
constexpr std::string_view kExpiresSeconds = "86400";
constexpr std::string_view kSignedHeaders = "host";
constexpr std::int32_t kObjectStorageFilesKind = 4;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

std::string sha256_hex(std::string_view text) {
  const auto digest = bindings::digest::digest(bindings::digest::kSha256, bytes_of(text));
  return hex(digest.bytes());
}

bindings::HmacTag hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  return bindings::HmacKey(bindings::digest::kSha256, key).sign(bytes_of(message));
}

std::string_view service_name(std::int32_t volume_kind) {
  return volume_kind == kObjectStorageFilesKind ? "tesselfiles" : "pliantvolume";
}

std::string credential_scope(const ConnectRequest& request, std::chrono::system_clock::time_point at) {
  return fmt::format("{}/{}/{}/{}", format_vrx_date(at), request.region, service_name(request.volume_kind),
                     kScopeTerminator);
}

std::tm utc_fields(std::chrono::system_clock::time_point at) {
  return fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at)));
}

}  // namespace

std::string format_vrx_datetime(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", utc_fields(at));
}

std::string format_vrx_date(std::chrono::system_clock::time_point at) { return fmt::format("{:%Y%m%d}", utc_fields(at)); }

std::string percent_encode(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      fmt::format_to(std::back_inserter(encoded), "%{:02X}", static_cast<std::uint8_t>(c));
    }
  }
  return encoded;
}

std::string canonical_query(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at) {
  // Already in byte order of the names.
  std::string query = fmt::format(
      "Action=Connect&PublicKeyHash={}&X-Vrx-Algorithm={}&X-Vrx-Credential={}&X-Vrx-Date={}&X-Vrx-Expires={}",
      percent_encode(request.public_key_hash), kAlgorithm,
      percent_encode(credentials.access_key_id + "/" + credential_scope(request, at)),
      percent_encode(format_vrx_datetime(at)), kExpiresSeconds);
  if (credentials.session_token) query += "&X-Vrx-Security-Token=" + percent_encode(*credentials.session_token);
  return query + "&X-Vrx-SignedHeaders=" + std::string(kSignedHeaders);
}

std::string canonical_request(const SigningCredentials& credentials, const ConnectRequest& request,
                              std::chrono::system_clock::time_point at) {
  return fmt::format("GET\n/\n{}\nhost:{}\n{}\n{}", canonical_query(credentials, request, at), request.fs_id,
                     kSignedHeaders, sha256_hex(""));
}

std::string string_to_sign(const SigningCredentials& credentials, const ConnectRequest& request,
                           std::chrono::system_clock::time_point at) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, format_vrx_datetime(at), credential_scope(request, at),
                     sha256_hex(canonical_request(credentials, request, at)));
}

std::string presign_connect(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at) {
  const std::string secret = std::string(kKeyPrefix) + credentials.secret_access_key;
  auto key = hmac_sha256(bytes_of(secret), format_vrx_date(at));
  for (const std::string_view part : {request.region, service_name(request.volume_kind), kScopeTerminator}) {
    key = hmac_sha256(key.bytes(), part);
  }
  return hex(hmac_sha256(key.bytes(), string_to_sign(credentials, request, at)).bytes());
}

}  // namespace kelvo::shim::yrs_certs
