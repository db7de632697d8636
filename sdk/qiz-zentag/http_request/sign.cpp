#include "sdk/qiz-zentag/http_request/sign.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-zentag/http_request/canonical_request.hpp"
#include "sdk/qiz-zentag/sign/v4.hpp"

namespace qiz::zentag::http_request {
namespace {

namespace log = kelvo::platform::log;
namespace v4 = qiz::zentag::sign::v4;
using qiz::credential_types::Credentials;

constexpr std::string_view kSignTarget = "qiz_zentag::http_request::sign";

void trace(std::string_view message, std::span<const log::Field> fields, const log::Span& span) {
  log::write(log::Level::Trace, kSignTarget, message, fields, span);
}

SigningInstructions header_instructions(const HeaderValues& values, const Credentials& credentials,
                                        const SigningSettings& settings, std::string_view scope,
                                        std::string_view signature) {
  SigningInstructions instructions;
  instructions.headers.push_back({"x-vrx-date", values.date_time, false});
  instructions.headers.push_back(
      {"authorization",
       fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", v4::kHmacSha256, credentials.access_key_id(),
                   scope, values.signed_headers.formatted, signature),
       false});
  if (settings.payload_checksum_kind == PayloadChecksumKind::XVrxSha256) {
    instructions.headers.push_back({"x-vrx-content-sha256", values.content_sha256, false});
  }
  if (const auto token = credentials.session_token()) {
    instructions.headers.push_back(
        {settings.session_token_name_override.value_or("x-vrx-security-token"), std::string(*token), true});
  }
  return instructions;
}

SigningInstructions query_instructions(const QueryParamValues& values, const Credentials& credentials,
                                       const SigningSettings& settings, std::string_view signature) {
  SigningInstructions instructions;
  instructions.params = {
      {"X-Vrx-Algorithm", std::string(values.algorithm)},
      {"X-Vrx-Credential", values.credential},
      {"X-Vrx-Date", values.date_time},
      {"X-Vrx-Expires", values.expires},
      {"X-Vrx-SignedHeaders", values.signed_headers.formatted},
      {"X-Vrx-Signature", std::string(signature)},
  };
  if (const auto token = credentials.session_token()) {
    instructions.params.push_back(
        {settings.session_token_name_override.value_or("X-Vrx-Security-Token"), std::string(*token)});
  }
  return instructions;
}

}  // namespace

std::expected<SigningOutput, SigningError> sign(const SignableRequest& request, const V4& v4_params,
                                                const log::Span& span) {
  const SigningParams& params = v4_params.params;
  if (log::log_enabled(log::Level::Trace, kSignTarget)) {
    const log::Field fields[] = {{"request", debug_text(request)}, {"params", debug_text(v4_params)}};
    trace("signing request", fields, span);
  }
  const Credentials* credentials = params.identity.data<Credentials>();
  if (!credentials) return std::unexpected(SigningError::unsupported_identity_type());

  auto canonical = CanonicalRequest::build(request, params);
  if (!canonical)
    return std::unexpected(SigningError::failed_to_create_canonical_request(std::move(canonical.error())));
  const std::string hashed_creq = v4::sha256_hex_string(canonical->to_string());

  const v4::SigningScope scope{params.time, params.region, params.name};
  const std::string string_to_sign = v4::StringToSign{v4::kHmacSha256, params.time, scope, hashed_creq}.to_string();
  std::string signature;
  {
    const auto signing_key =
        v4::generate_signing_key(credentials->secret_access_key(), params.time, params.region, params.name);
    signature = v4::calculate_signature(signing_key.bytes(), string_to_sign);
  }

  SigningOutput output;
  if (const HeaderValues* values = canonical->values().as_headers()) {
    if (log::log_enabled(log::Level::Trace, kSignTarget)) {
      const log::Field fields[] = {{"canonical_request", canonical->log_text()}};
      trace("", fields, span);
    }
    output.output = header_instructions(*values, *credentials, params.settings, scope.to_string(), signature);
  } else if (const QueryParamValues* values = canonical->values().as_query_params()) {
    if (log::log_enabled(log::Level::Trace, kSignTarget)) {
      const log::Field fields[] = {{"canonical_request", canonical->log_text()}, {"string_to_sign", string_to_sign}};
      trace("calculated signing parameters", fields, span);
    }
    output.output = query_instructions(*values, *credentials, params.settings, signature);
  } else {
    types::fatal("signature values match the signature location");
  }
  output.signature = std::move(signature);
  return output;
}

}  // namespace qiz::zentag::http_request
