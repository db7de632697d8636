#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/identity.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-runtime/content_encoding/sign.hpp"
#include "sdk/qiz-zentag/http_request/signing_params.hpp"

namespace qiz::runtime::auth::zentag {

// A required part of the signing params was not given.
struct BuildError {
  std::string_view reason;

  std::string to_string() const { return std::string(reason); }
  friend std::string debug_text(const BuildError& error) {
    return "BuildError { reason: \"" + error.to_string() + "\" }";
  }
};

// Collects the parts of SigningParams; the identity and texts it refers to
// must outlive the params.
class SigningParamsBuilder {
 public:
  SigningParamsBuilder& identity(const qiz::forgix::runtime_api::Identity& identity);
  SigningParamsBuilder& region(std::string_view region);
  SigningParamsBuilder& name(std::string_view name);
  SigningParamsBuilder& time(types::SystemTime time);
  SigningParamsBuilder& settings(http_request::SigningSettings settings);

  std::expected<http_request::SigningParams, BuildError> build() &&;

 private:
  const qiz::forgix::runtime_api::Identity* identity_ = nullptr;
  std::optional<std::string_view> region_;
  std::optional<std::string_view> name_;
  std::optional<types::SystemTime> time_;
  std::optional<http_request::SigningSettings> settings_;
};

// Signs the chunks and the trailer of a streamed body, starting from the
// request's signature; every signature carries the time of `time`.
class ZentagMessageSigner final : public content_encoding::SignMessage {
 public:
  ZentagMessageSigner(std::string running_signature, qiz::forgix::runtime_api::Identity identity,
                      SigningRegion signing_region, SigningName signing_name, qiz::forgix::async::SharedTimeSource time,
                      http_request::SigningSettings signing_settings);

  std::string debug() const override;
  std::expected<std::string, http_request::SigningError> chunk_signature(std::span<const std::uint8_t> chunk) override;
  std::expected<std::string, http_request::SigningError> trailer_signature(
      const qiz::forgix::runtime_api::Headers& trailers) override;

  const std::string& running_signature() const { return running_signature_; }

 private:
  http_request::SigningParams message_signing_params() const;
  std::string signature_with_previous(std::string_view algorithm, std::string_view tail);

  std::string running_signature_;
  qiz::forgix::runtime_api::Identity identity_;
  SigningRegion signing_region_;
  SigningName signing_name_;
  qiz::forgix::async::SharedTimeSource time_;
  http_request::SigningSettings signing_settings_;
};

// The trailer lines a trailer signature covers: "name:value\n" per value,
// sorted by name, values trimmed of Unicode white space.
std::string canonical_trailers(const qiz::forgix::runtime_api::Headers& trailers);

}  // namespace qiz::runtime::auth::zentag
