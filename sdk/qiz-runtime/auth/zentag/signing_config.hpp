#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-zentag/http_request/settings.hpp"
#include "sdk/qiz-zentag/http_request/signable_request.hpp"

namespace qiz::runtime::auth::zentag {

namespace types = qiz::forgix::types;
namespace http_request = qiz::zentag::http_request;

// The service name a request is signed for.
struct SigningName {
  std::string text;

  friend bool operator==(const SigningName&, const SigningName&) = default;
  friend std::string debug_text(const SigningName& name);
};

// The region a request is signed for.
struct SigningRegion {
  std::string text;

  friend bool operator==(const SigningRegion&, const SigningRegion&) = default;
  friend std::string debug_text(const SigningRegion& region);
};

// The regions of a multi-region signature; carried for callers, unused here.
struct SigningRegionSet {
  std::string text;

  friend bool operator==(const SigningRegionSet&, const SigningRegionSet&) = default;
  friend std::string debug_text(const SigningRegionSet& set);
};

enum class SignatureType { HttpRequestHeaders, HttpRequestQueryParams };

struct SigningOptions {
  bool double_uri_encode = true;
  bool content_sha256_header = false;
  bool normalize_uri_path = true;
  bool omit_session_token = false;
  std::optional<http_request::SignableBody> payload_override;
  SignatureType signature_type = SignatureType::HttpRequestHeaders;
  bool signing_optional = false;
  std::optional<types::Duration> expires_in;

  friend std::string debug_text(const SigningOptions& options);
};

// How an operation is signed; the endpoint and the bag may override parts.
struct ZentagOperationSigningConfig {
  std::optional<SigningRegion> region;
  std::optional<SigningRegionSet> region_set;
  std::optional<SigningName> name;
  SigningOptions signing_options;

  friend std::string debug_text(const ZentagOperationSigningConfig& config);
};

// Names the session-token header (none: the default name), or fails signing.
struct SessionTokenNameHook {
  using Callback = std::function<std::expected<std::optional<std::string_view>, types::BoxError>(
      const http_request::SigningSettings&, const types::ConfigBag&)>;

  std::shared_ptr<const Callback> callback;

  friend std::string debug_text(const SessionTokenNameHook&) { return "SessionTokenNameHook"; }
};

// Replaces whatever body the signer would otherwise sign.
struct SignableBodyOverride {
  struct UnsignedPayload {};
  struct Precomputed {
    std::string hash;
  };
  struct StreamingUnsignedPayloadTrailer {};
  struct StreamingSignedPayloadTrailer {};

  std::variant<UnsignedPayload, Precomputed, StreamingUnsignedPayloadTrailer, StreamingSignedPayloadTrailer> kind;

  http_request::SignableBody to_signable_body() const;
  friend std::string debug_text(const SignableBodyOverride& override_value);
};

}  // namespace qiz::runtime::auth::zentag
