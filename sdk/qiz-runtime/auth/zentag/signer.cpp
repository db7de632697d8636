/*
 * Signs an HTTP request in place with the settings found for its operation. The stored operation
 * config is copied and merged with the endpoint's and the bag's values, and from that copy come
 * the time, the signing settings and the body to sign. The resulting signature is written back as
 * headers or query parameters. When the bag holds a chunk signer channel, the same signature, time
 * and settings also seed a message signer for the streamed body. Nothing is kept between calls;
 * the merged config must stay alive until signing is done, because the params refer into it.
 */
#include "sdk/qiz-runtime/auth/zentag/signer.hpp"

#include <vector>

#include "platform/log/logger.hpp"
#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http/query_writer.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/auth/zentag/message_signer.hpp"
#include "sdk/qiz-runtime/content_encoding/sign.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/service_clock_skew/time_shift.hpp"
#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"
#include "sdk/qiz-zentag/http_request/sign.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

namespace log = kelvo::platform::log;
using qiz::credential_types::Credentials;

constexpr std::string_view kTarget = "qiz_runtime::auth::zentag";

// A named property of the endpoint's config for this scheme; null when absent.
const types::Document* endpoint_property(const runtime_api::AuthSchemeEndpointConfig& config, std::string_view name) {
  // The config comes in two shapes: a scheme entry whose properties are scanned in order, and a
  // document object looked up by key. Any other alternative falls through to null. The pointer
  // returned refers into data the config points to and owns nothing.
  if (const auto* entry = std::get_if<const types::AuthSchemeEntry*>(&config.config)) {
    for (const auto& [key, value] : (*entry)->properties) {
      if (key == name) return &value;
    }
  } else if (const auto* object = std::get_if<const types::Document::Object*>(&config.config)) {
    auto found = (*object)->find(std::string(name));
    if (found != (*object)->end()) return &found->second;
  }
  return nullptr;
}

// The property as a T, nothing when absent, an error when of another kind.
template <class T>
std::expected<std::optional<T>, ZentagSignerError> typed_property(const runtime_api::AuthSchemeEndpointConfig& config,
                                                                  std::string_view name) {
  // Absence and a wrong kind are kept apart: the inner optional is empty for a missing property,
  // while the outer expected fails for one of another kind. No conversion is tried, so a property
  // holding the string "true" is an error when T is bool.
  const types::Document* document = endpoint_property(config, name);
  if (!document) return std::nullopt;
  const T* value = std::get_if<T>(&document->value);
  if (!value) return std::unexpected(ZentagSignerError::bad_type_in_endpoint_auth_scheme_config(std::string(name)));
  return *value;
}

// The operation's config with the endpoint's and the bag's overrides.
std::expected<ZentagOperationSigningConfig, ZentagSignerError> effective_config(
    const ZentagOperationSigningConfig& stored, const runtime_api::AuthSchemeEndpointConfig& endpoint,
    const types::ConfigBag& cfg) {
  // All four properties are read before anything is merged, so one of the wrong kind fails the
  // signing even if the others are usable.
  auto name = typed_property<std::string>(endpoint, "signingName");
  if (!name) return std::unexpected(name.error());
  auto region = typed_property<std::string>(endpoint, "signingRegion");
  if (!region) return std::unexpected(region.error());
  auto disable_double_encoding = typed_property<bool>(endpoint, "disableDoubleEncoding");
  if (!disable_double_encoding) return std::unexpected(disable_double_encoding.error());
  auto disable_normalize_path = typed_property<bool>(endpoint, "disableNormalizePath");
  if (!disable_normalize_path) return std::unexpected(disable_normalize_path.error());

  // The bag hands out const data, so the overrides go into a copy and the stored config stays the
  // same for later requests.
  ZentagOperationSigningConfig config = stored;
  // The endpoint's value wins, then the bag's, then the stored one. With a stored name "a", a bag
  // name "b" and an endpoint name "c", the result is "c"; without the endpoint's it is "b". The
  // region follows the same order.
  if (*name) {
    config.name = SigningName{std::move(**name)};
  } else if (const auto* bag_name = cfg.load<SigningName>()) {
    config.name = *bag_name;
  }
  if (*region) {
    config.region = SigningRegion{std::move(**region)};
  } else if (const auto* bag_region = cfg.load<SigningRegion>()) {
    config.region = *bag_region;
  }
  // The endpoint's flags are phrased as "disable" and the options as "enable", hence the negation:
  // disableDoubleEncoding = true gives double_uri_encode = false. An absent flag keeps the stored
  // option, which is not the same as a flag set to false, since that turns the option on.
  if (*disable_double_encoding) config.signing_options.double_uri_encode = !**disable_double_encoding;
  if (*disable_normalize_path) config.signing_options.normalize_uri_path = !**disable_normalize_path;
  return config;
}

// Translates the operation's flags into the signer's modes. The payload override is not part of
// the settings; signable_body deals with it.
http_request::SigningSettings settings_for(const SigningOptions& options) {
  http_request::SigningSettings settings;
  settings.percent_encoding_mode =
      options.double_uri_encode ? http_request::PercentEncodingMode::Double : http_request::PercentEncodingMode::Single;
  settings.payload_checksum_kind = options.content_sha256_header ? http_request::PayloadChecksumKind::XVrxSha256
                                                                 : http_request::PayloadChecksumKind::NoHeader;
  settings.uri_path_normalization_mode = options.normalize_uri_path ? http_request::UriPathNormalizationMode::Enabled
                                                                    : http_request::UriPathNormalizationMode::Disabled;
  settings.session_token_mode =
      options.omit_session_token ? http_request::SessionTokenMode::Exclude : http_request::SessionTokenMode::Include;
  settings.signature_location = options.signature_type == SignatureType::HttpRequestHeaders
                                    ? http_request::SignatureLocation::Headers
                                    : http_request::SignatureLocation::QueryParams;
  settings.expires_in = options.expires_in;
  return settings;
}

types::SystemTime request_time(const runtime_api::RuntimeComponents& components, const SigningOptions& options,
                               const types::ConfigBag& cfg) {
  // Without a time source in the components, the system clock is used.
  const auto source = components.time_source();
  const types::SystemTime now = source ? (*source)->now() : qiz::forgix::async::SystemTimeSource().now();
  // Only header signatures are shifted by the attempt's skew. A query-parameter signature gets the
  // unshifted time, whatever skew the bag holds.
  if (options.signature_type != SignatureType::HttpRequestHeaders) return now;
  const auto* skew = cfg.load<service_clock_skew::AttemptSkew>();
  return skew ? service_clock_skew::skewed(now, skew->millis) : now;
}

void warn_if_credentials_expire_first(const http_request::SigningSettings& settings, const Credentials& credentials,
                                      types::SystemTime time, const log::Span& span) {
  // The comparison needs both a lifetime for the signature and an expiry of the credentials;
  // without either one there is nothing to warn about.
  if (!settings.expires_in || !credentials.expires_after()) return;
  const auto expires = service_clock_skew::later_by(time, *settings.expires_in);
  // Equal times do not warn. Signed at 12:00 with expires_in of 15 minutes, the request ends at
  // 12:15: credentials that expire at 12:15 pass quietly, those that expire at 12:10 cause the
  // warning. If no end time can be computed, the check falls through to the warning.
  if (expires && *expires <= *credentials.expires_after()) return;
  if (!log::log_enabled(log::Level::Warn, kTarget)) return;
  const log::Field fields[] = {
      {"EXPIRATION_WARNING",
       "Presigned request will expire before the given `expires_in` duration because the credentials used to sign "
       "it will expire first."}};
  log::write(log::Level::Warn, kTarget, "", fields, span);
}

http_request::SignableBody signable_body(const runtime_api::HttpRequest& request, const SigningOptions& options) {
  // An override in the options comes first, then a body whose bytes are at hand, and a body
  // without such bytes is signed as an unsigned payload. The bytes are passed as a span rather
  // than a copy, so they must stay in place until the signature has been computed.
  if (options.payload_override) return *options.payload_override;
  if (const auto& bytes = request.body.bytes()) return http_request::SignableBody::Bytes{bytes->span()};
  return http_request::SignableBody::UnsignedPayload{};
}

// Writes the signature into the request. Every header value is checked
// first, so a value that cannot be a header (only a session token can be one)
// leaves the request untouched.
std::expected<void, types::BoxError> apply_instructions(runtime_api::HttpRequest& request,
                                                        const http_request::SigningInstructions& instructions) {
  // First pass: converts every value, keeping the order of instructions.headers so that the second
  // pass can pair value and name by index. The sensitive mark travels with the value.
  std::vector<runtime_api::HeaderValue> values;
  values.reserve(instructions.headers.size());
  for (const auto& header : instructions.headers) {
    auto value = runtime_api::HeaderValue::from_text(header.value, header.sensitive);
    if (!value) return std::unexpected(types::box_error(std::move(value.error())));
    values.push_back(std::move(*value));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto inserted = request.headers.insert(instructions.headers[i].name, std::move(values[i])); !inserted) {
      return std::unexpected(types::box_error(std::move(inserted.error())));
    }
  }
  // Without query parameters the URI is left exactly as it was instead of being parsed and
  // rebuilt.
  if (instructions.params.empty()) return {};
  auto writer = qiz::forgix::http::QueryWriter::new_from_string(request.uri.as_str());
  if (!writer) {
    return std::unexpected(types::box_error(
        runtime_api::HttpError(runtime_api::HttpError::Kind::InvalidUri, types::text_error(writer.error().message()))));
  }
  // The writer starts from the request's current URI, so the signing parameters are added to it;
  // names and values are percent-encoded before they are inserted.
  for (const auto& param : instructions.params) {
    writer->insert(kelvo::shared_types::percent_encode(param.name, http_request::kQuerySet),
                   kelvo::shared_types::percent_encode(param.value, http_request::kQuerySet));
  }
  request.uri = runtime_api::Uri::from_http_uri(std::move(*writer).build_uri());
  return {};
}

void hand_over_chunk_signer(const content_encoding::ChunkSignerChannel& channel, std::string signature,
                            const runtime_api::Identity& identity, const ZentagOperationSigningConfig& config,
                            types::SystemTime time, http_request::SigningSettings settings, const log::Span& span) {
  // The region and name are dereferenced unchecked, so this may run only after signing_params has
  // accepted the same config. A static time source pins the request's signing time, so chunks
  // signed later still carry it.
  auto signer =
      std::make_unique<ZentagMessageSigner>(std::move(signature), identity, *config.region, *config.name,
                                            qiz::forgix::async::shared_static_time_source(time), std::move(settings));
  // The request is signed either way; only a streamed body would have used it.
  if (!channel.send(std::move(signer)))
    log::log_in(span, log::Level::Debug, kTarget, {},
                "chunk signer not delivered: the body's receiver is gone or still holds the last one");
}

}  // namespace

std::expected<http_request::SigningParams, ZentagSignerError> ZentagSigner::signing_params(
    http_request::SigningSettings settings, const runtime_api::Identity& identity,
    const ZentagOperationSigningConfig& config, types::SystemTime time, const log::Span& span) {
  // Repeats the identity check of sign_http_request because this static method can also be called
  // on its own. The expiry warning comes before the region and name checks, so it may be logged
  // even when the params are then refused.
  const Credentials* credentials = identity.data<Credentials>();
  if (!credentials) return std::unexpected(ZentagSignerError::wrong_identity_type(identity));
  warn_if_credentials_expire_first(settings, *credentials, time, span);
  if (!config.region) return std::unexpected(ZentagSignerError::missing_signing_region());
  if (!config.name) return std::unexpected(ZentagSignerError::missing_signing_name());
  return http_request::SigningParams{identity, config.region->text, config.name->text, time, std::move(settings)};
}

std::expected<void, types::BoxError> ZentagSigner::sign_http_request(
    runtime_api::HttpRequest& request, const runtime_api::Identity& identity,
    runtime_api::AuthSchemeEndpointConfig endpoint_config, const runtime_api::RuntimeComponents& components,
    const types::ConfigBag& cfg) const {
  // The identity is checked before the config, so a wrong identity is the error reported even if
  // the signing config is missing too.
  if (!identity.data<Credentials>()) {
    return std::unexpected(types::box_error(ZentagSignerError::wrong_identity_type(identity)));
  }
  const auto* stored = cfg.load<ZentagOperationSigningConfig>();
  if (!stored) return std::unexpected(types::box_error(ZentagSignerError::missing_operation_signing_config()));
  auto config = effective_config(*stored, endpoint_config, cfg);
  if (!config) return std::unexpected(types::box_error(std::move(config.error())));
  const SigningOptions& options = config->signing_options;

  const types::SystemTime time = request_time(components, options, cfg);
  http_request::SigningSettings settings = settings_for(options);
  // The hook sees the settings built so far and may fail the signing with its own error. A hook
  // with no callback is skipped; one that returns no name leaves the override empty.
  if (const auto* hook = cfg.load<SessionTokenNameHook>(); hook && hook->callback) {
    auto name = (*hook->callback)(settings, cfg);
    if (!name) return std::unexpected(std::move(name.error()));
    settings.session_token_name_override = *name;
  }
  const auto* chunk_channel = cfg.load<content_encoding::ChunkSignerChannel>();
  std::optional<http_request::SigningSettings> chunk_settings;
  // Copied after the hook has run, so chunks share its token name, and before the settings are
  // moved into the params below. Without a channel no copy is made.
  if (chunk_channel) chunk_settings = settings;
  const log::Span& span = runtime_api::call_span(cfg);
  auto params = signing_params(std::move(settings), identity, *config, time, span);
  if (!params) return std::unexpected(types::box_error(std::move(params.error())));

  http_request::SignableBody body = signable_body(request, options);
  // An override in the bag beats both the payload override in the options and the request's own
  // body.
  if (const auto* body_override = cfg.load<SignableBodyOverride>()) {
    log::log_in(span, log::Level::Trace, kTarget, {}, "payload signing was overridden, now set to {}",
                debug_text(*body_override));
    body = body_override->to_signable_body();
  }
  // A header with several values yields one entry per value, so two values under one name are
  // passed on as two pairs with that name.
  std::vector<http_request::SignableRequest::Header> headers;
  for (const auto& entry : request.headers.entries()) {
    for (const auto& value : entry.values) headers.emplace_back(entry.name, value.as_str());
  }
  auto signable =
      http_request::SignableRequest::make(request.method, request.uri.as_str(), std::move(headers), std::move(body));
  if (!signable) return std::unexpected(types::box_error(std::move(signable.error())));
  auto signed_output = http_request::sign(*signable, http_request::V4{std::move(*params)}, span);
  if (!signed_output) return std::unexpected(types::box_error(std::move(signed_output.error())));

  // The signature goes into the request before the chunk signer is handed over, so a request that
  // could not be completed never releases a signer. The signature string is moved out only after
  // the instructions have been applied.
  if (auto applied = apply_instructions(request, signed_output->output); !applied) return applied;
  if (chunk_settings) {
    hand_over_chunk_signer(*chunk_channel, std::move(signed_output->signature), identity, *config, time,
                           std::move(*chunk_settings), span);
  }
  return {};
}

std::optional<runtime_api::SharedIdentityResolver> ZentagAuthScheme::identity_resolver(
    const runtime_api::RuntimeComponents& components) const {
  // The scheme holds no resolver itself; one must be registered with the components under this
  // same scheme id to be found.
  return components.identity_resolver(scheme_id());
}

}  // namespace qiz::runtime::auth::zentag
