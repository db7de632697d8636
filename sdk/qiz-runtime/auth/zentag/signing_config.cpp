/*
 * Renders the signing config types as debug text and converts a body override into the body the
 * signer takes. The text functions build on each other: the operation config's text includes that
 * of its options, and optional parts go through a shared helper. The override functions visit the
 * variant and pick a branch by type at compile time.
 */
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Tests for one enumerator only, so a third signature type would be printed as query parameters
// until it gets its own case.
std::string_view signature_type_text(SignatureType type) {
  return type == SignatureType::HttpRequestHeaders ? "HttpRequestHeaders" : "HttpRequestQueryParams";
}

}  // namespace

std::string debug_text(const SigningName& name) { return "SigningName(" + types::quoted_text(name.text) + ")"; }
std::string debug_text(const SigningRegion& region) { return "SigningRegion(" + types::quoted_text(region.text) + ")"; }
std::string debug_text(const SigningRegionSet& set) { return "SigningRegionSet(" + types::quoted_text(set.text) + ")"; }

std::string debug_text(const SigningOptions& options) {
  // Doubled braces are format escapes and print as single ones. The duration is wrapped by hand: a
  // set expires_in prints as Some(...), an empty one as None.
  return fmt::format(
      "SigningOptions {{ double_uri_encode: {}, content_sha256_header: {}, normalize_uri_path: {}, "
      "omit_session_token: {}, payload_override: {}, signature_type: {}, signing_optional: {}, expires_in: {} }}",
      bool_text(options.double_uri_encode), bool_text(options.content_sha256_header),
      bool_text(options.normalize_uri_path), bool_text(options.omit_session_token),
      types::debug_string(options.payload_override), signature_type_text(options.signature_type),
      bool_text(options.signing_optional),
      options.expires_in ? "Some(" + types::duration_text(*options.expires_in) + ")" : std::string("None"));
}

std::string debug_text(const ZentagOperationSigningConfig& config) {
  return fmt::format("ZentagOperationSigningConfig {{ region: {}, region_set: {}, name: {}, signing_options: {} }}",
                     types::debug_string(config.region), types::debug_string(config.region_set),
                     types::debug_string(config.name), debug_text(config.signing_options));
}

http_request::SignableBody SignableBodyOverride::to_signable_body() const {
  // The lambda states its return type because the branches build different types, and a visitor
  // must return the same type for every alternative.
  return std::visit(
      [](const auto& variant) -> http_request::SignableBody {
        using Variant = std::decay_t<decltype(variant)>;
        // The choice has to be made with if constexpr, since only Precomputed has a hash member
        // and the other instantiations would not compile.
        if constexpr (std::is_same_v<Variant, Precomputed>) {
          return http_request::SignableBody::Precomputed{variant.hash};
        } else if constexpr (std::is_same_v<Variant, UnsignedPayload>) {
          return http_request::SignableBody::UnsignedPayload{};
        } else if constexpr (std::is_same_v<Variant, StreamingUnsignedPayloadTrailer>) {
          return http_request::SignableBody::StreamingUnsignedPayloadTrailer{};
        } else {
          // Takes whatever alternative is left, today the signed streaming trailer. A new
          // alternative would land here without a compile error, and likewise in debug_text below.
          return http_request::SignableBody::StreamingSignedPayloadTrailer{};
        }
      },
      kind);
}

std::string debug_text(const SignableBodyOverride& override_value) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, SignableBodyOverride::Precomputed>) {
          // The hash is printed in full, and the signer's trace message about an overridden
          // payload includes this text.
          return "Precomputed(" + types::quoted_text(variant.hash) + ")";
        } else if constexpr (std::is_same_v<Variant, SignableBodyOverride::UnsignedPayload>) {
          return "UnsignedPayload";
        } else if constexpr (std::is_same_v<Variant, SignableBodyOverride::StreamingUnsignedPayloadTrailer>) {
          return "StreamingUnsignedPayloadTrailer";
        } else {
          return "StreamingSignedPayloadTrailer";
        }
      },
      override_value.kind);
}

}  // namespace qiz::runtime::auth::zentag
