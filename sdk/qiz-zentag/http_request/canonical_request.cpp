#include "sdk/qiz-zentag/http_request/canonical_request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-forgix-runtime-api/headers.hpp"
#include "sdk/qiz-forgix-runtime-api/http_error.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-zentag/http_request/canonical_query.hpp"
#include "sdk/qiz-zentag/http_request/normalize.hpp"
#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"
#include "sdk/qiz-zentag/sign/v4.hpp"

namespace qiz::zentag::http_request {
namespace {

using qiz::credential_types::Credentials;
using qiz::forgix::runtime_api::HttpError;

constexpr std::string_view kDateHeader = "x-vrx-date";
constexpr std::string_view kTokenHeader = "x-vrx-security-token";
constexpr std::string_view kContentSha256Header = "x-vrx-content-sha256";
constexpr std::string_view kTokenParam = "X-Vrx-Security-Token";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::string payload_hash(const SignableBody& body) {
  return std::visit(
      [](const auto& payload) -> std::string {
        using Body = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Body, SignableBody::Bytes>) {
          return sign::v4::sha256_hex_string(payload.bytes);
        } else if constexpr (std::is_same_v<Body, SignableBody::Precomputed>) {
          return payload.hash;
        } else if constexpr (std::is_same_v<Body, SignableBody::UnsignedPayload>) {
          return "UNSIGNED-PAYLOAD";
        } else if constexpr (std::is_same_v<Body, SignableBody::StreamingUnsignedPayloadTrailer>) {
          return "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
        } else {
          return "STREAMING-QIZ4-HMAC-SHA256-PAYLOAD-TRAILER";
        }
      },
      body.variant());
}

CanonicalRequestError header_value_error() {
  return CanonicalRequestError::invalid_header_value(HttpError(HttpError::Kind::InvalidHeaderValue).to_string());
}

std::expected<CanonicalHeaders, CanonicalRequestError> request_headers(const SignableRequest& request) {
  CanonicalHeaders headers;
  headers.reserve(request.headers().size());
  for (const auto& [name, value] : request.headers()) {
    const std::string lower = ascii_lower(name);
    if (!qiz::forgix::runtime_api::is_header_name(lower)) {
      return std::unexpected(
          CanonicalRequestError::invalid_header_name(HttpError(HttpError::Kind::InvalidHeaderName).to_string()));
    }
    std::string storage;
    std::string_view normalized = normalize_header_value(value, storage);
    if (!is_valid_header_value(normalized)) return std::unexpected(header_value_error());
    if (!storage.empty() && normalized.data() == storage.data()) normalized = headers.own(std::move(storage));
    headers.append(lower, normalized);
  }
  return headers;
}

// The authority as the Host header carries it: without the scheme's own port.
std::string host_value(const boost::urls::url& uri) {
  if (!uri.has_authority()) types::fatal("request uri authority must be set for signing");
  const std::string_view scheme = uri.scheme();
  const std::string_view port = uri.port();
  const bool default_port =
      uri.has_port() && ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"));
  std::string value = default_port ? std::string(uri.encoded_host()) : std::string(uri.encoded_authority());
  if (!is_valid_header_value(value)) types::fatal("endpoint must contain valid header characters");
  return value;
}

SignedHeaders signed_headers(const CanonicalHeaders& headers, const SigningSettings& settings,
                             std::string_view token_header) {
  SignedHeaders signed_headers;
  for (const CanonicalHeaders::Entry& entry : headers.entries()) {
    const std::string_view name = entry.name;
    if (settings.excluded_headers &&
        std::ranges::find(*settings.excluded_headers, name) != settings.excluded_headers->end())
      continue;
    if (settings.session_token_mode == SessionTokenMode::Exclude && name == token_header) continue;
    if (settings.signature_location == SignatureLocation::QueryParams &&
        (name == "x-vrx-user-agent" || name == "x-vrx-checksum-mode")) {
      continue;
    }
    signed_headers.headers.push_back(entry.name);
  }
  std::ranges::sort(signed_headers.headers);
  signed_headers.formatted = fmt::format("{}", fmt::join(signed_headers.headers, ";"));
  return signed_headers;
}

bool is_secret_header(std::string_view name, std::string_view token_header) {
  return name == token_header || qiz::forgix::runtime_api::is_secret_header_name(name);
}

std::string redacted(std::size_t length) { return fmt::format("** redacted (length={}) **", length); }

// The canonical query with the session token's value hidden.
std::string redacted_query(std::string_view query, std::string_view token_param) {
  if (token_param.empty()) return std::string(query);
  const std::string encoded_name = kelvo::shared_types::percent_encode(token_param, kQuerySet) + "=";
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    if (start != 0) out += '&';
    if (pair.starts_with(encoded_name)) {
      out += encoded_name + redacted(pair.size() - encoded_name.size());
    } else {
      out += pair;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

const std::string& SignatureValues::content_sha256() const {
  return std::visit([](const auto& values) -> const std::string& { return values.content_sha256; }, values_);
}

const SignedHeaders& SignatureValues::signed_headers() const {
  return std::visit([](const auto& values) -> const SignedHeaders& { return values.signed_headers; }, values_);
}

void CanonicalHeaders::append(std::string_view lower_name, std::string_view value) {
  auto it = std::ranges::find(entries_, lower_name, &Entry::name);
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::string(lower_name), {value}});
  } else {
    it->values.push_back(value);
  }
}

void CanonicalHeaders::insert(std::string_view lower_name, std::string_view value) {
  auto it = std::ranges::find(entries_, lower_name, &Entry::name);
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::string(lower_name), {value}});
  } else {
    it->values.assign({value});
  }
}

const CanonicalHeaders::Entry* CanonicalHeaders::find(std::string_view lower_name) const {
  auto it = std::ranges::find(entries_, lower_name, &Entry::name);
  return it == entries_.end() ? nullptr : &*it;
}

std::expected<CanonicalRequest, CanonicalRequestError> CanonicalRequest::build(const SignableRequest& request,
                                                                               const SigningParams& params) {
  const Credentials* credentials = params.identity.data<Credentials>();
  if (!credentials) return std::unexpected(CanonicalRequestError::unsupported_identity_type());
  const SigningSettings& settings = params.settings;
  const boost::urls::url& uri = request.uri();

  auto path_storage = std::make_unique<std::string>();
  std::string_view path = uri.encoded_path();
  if (path.empty() && uri.has_scheme()) path = "/";
  if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled) {
    path = normalize_uri_path(path, *path_storage);
  }
  if (settings.percent_encoding_mode == PercentEncodingMode::Double) {
    std::string encoded = kelvo::shared_types::percent_encode(path, kPathSet);
    if (encoded != path) {
      *path_storage = std::move(encoded);
      path = *path_storage;
    }
  }

  std::string content_sha256 = payload_hash(request.body());
  std::string date_time = sign::v4::format_date_time(params.time);

  auto headers = request_headers(request);
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (!headers->find("host")) headers->insert("host", headers->own(host_value(uri)));

  const std::string_view token_header = settings.session_token_name_override.value_or(kTokenHeader);
  const std::string_view token_param = settings.session_token_name_override.value_or(kTokenParam);
  const std::optional<std::string_view> session_token = credentials->session_token();
  const bool header_signing = settings.signature_location == SignatureLocation::Headers;
  if (header_signing) {
    headers->insert(kDateHeader, headers->own(date_time));
    if (session_token) {
      if (!is_valid_header_value(*session_token)) return std::unexpected(header_value_error());
      headers->insert(token_header, *session_token);
    }
    if (settings.payload_checksum_kind == PayloadChecksumKind::XVrxSha256) {
      if (!is_valid_header_value(content_sha256)) return std::unexpected(header_value_error());
      headers->insert(kContentSha256Header, headers->own(content_sha256));
    }
  }

  SignedHeaders signed_list = signed_headers(*headers, settings, token_header);
  std::optional<std::string_view> security_token;
  if (settings.session_token_mode == SessionTokenMode::Include) security_token = session_token;

  std::vector<QueryPair> query = decode_form_query(uri);
  std::optional<SignatureValues> values;
  if (header_signing) {
    values.emplace(
        HeaderValues{std::move(content_sha256), std::move(date_time), security_token, std::move(signed_list)});
  } else {
    if (!settings.expires_in) types::fatal("presigning requires expires_in");
    const sign::v4::SigningScope scope{params.time, params.region, params.name};
    QueryParamValues query_values{sign::v4::kHmacSha256,
                                  std::move(content_sha256),
                                  fmt::format("{}/{}", credentials->access_key_id(), scope.to_string()),
                                  std::move(date_time),
                                  std::to_string(settings.expires_in->seconds),
                                  security_token,
                                  std::move(signed_list)};
    query.emplace_back("X-Vrx-Date", query_values.date_time);
    query.emplace_back("X-Vrx-Expires", query_values.expires);
    query.emplace_back("X-Vrx-Algorithm", query_values.algorithm);
    query.emplace_back("X-Vrx-Credential", query_values.credential);
    query.emplace_back("X-Vrx-SignedHeaders", query_values.signed_headers.formatted);
    if (security_token) query.emplace_back(token_param, *security_token);
    values.emplace(std::move(query_values));
  }

  CanonicalRequest canonical(request.method(), std::move(*values));
  canonical.params_ = canonical_query(std::move(query));
  canonical.path_storage_ = std::move(path_storage);
  canonical.path_ = path;
  canonical.headers_ = std::move(*headers);
  canonical.token_header_name_ = token_header;
  canonical.token_query_name_ = header_signing ? std::string_view() : token_param;
  return canonical;
}

std::string CanonicalRequest::to_string() const { return text(false); }
std::string CanonicalRequest::log_text() const { return text(true); }

std::string CanonicalRequest::text(bool redact) const {
  std::string out;
  out += method_;
  out += '\n';
  out += path_;
  out += '\n';
  if (params_) out += redact ? redacted_query(*params_, token_query_name_) : *params_;
  out += '\n';
  const SignedHeaders& signed_list = values_.signed_headers();
  for (const std::string& name : signed_list.headers) {
    const CanonicalHeaders::Entry* entry = headers_.find(name);
    out += name;
    out += ':';
    if (redact && is_secret_header(name, token_header_name_)) {
      std::size_t length = 0;
      for (const std::string_view value : entry->values) length += value.size();
      out += redacted(length);
    } else {
      out += fmt::format("{}", fmt::join(entry->values, ","));
    }
    out += '\n';
  }
  out += '\n';
  out += signed_list.formatted;
  out += '\n';
  out += values_.content_sha256();
  return out;
}

}  // namespace qiz::zentag::http_request
