#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/connector_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/header_value.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::runtime::user_agent::interceptor {

// Why the user-agent headers could not be added.
class UserAgentInterceptorError {
 public:
  enum class Kind { MissingApiMetadata, InvalidHeaderValue, InvalidMetadataValue };

  static UserAgentInterceptorError missing_api_metadata() { return UserAgentInterceptorError(Kind::MissingApiMetadata, nullptr); }
  static UserAgentInterceptorError invalid_header_value(forgix::types::BoxError source) {
    return UserAgentInterceptorError(Kind::InvalidHeaderValue, std::move(source));
  }
  static UserAgentInterceptorError invalid_metadata_value(forgix::types::BoxError source) {
    return UserAgentInterceptorError(Kind::InvalidMetadataValue, std::move(source));
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  const forgix::types::SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const UserAgentInterceptorError& error);

 private:
  UserAgentInterceptorError(Kind kind, forgix::types::BoxError source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  forgix::types::BoxError source_;
};

// Builds the operation's user agent once after serialization, then adds it
// as `user-agent` and `x-vrx-user-agent` to every attempt before signing,
// with the business metrics of the features used so far and the connector's
// metadata.
class UserAgentInterceptor final : public forgix::runtime_api::Intercept {
 public:
  // `env`: where QIZ_EXECUTION_ENV is read.
  explicit UserAgentInterceptor(forgix::types::Env env = forgix::types::Env::real()) : env_(std::move(env)) {}

  // forgix::runtime_api::Intercept
  std::string debug() const override { return "UserAgentInterceptor"; }
  std::string_view name() const override { return "UserAgentInterceptor"; }
  forgix::runtime_api::HookResult read_after_serialization(forgix::runtime_api::ReadRequestView view,
                                                           const Components& components, Bag& cfg) const override;
  forgix::runtime_api::HookResult modify_before_signing(forgix::runtime_api::RequestViewMut view,
                                                        const Components& components, Bag& cfg) const override;
  std::uint32_t overridden_hooks() const override {
    return forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ReadAfterSerialization) |
           forgix::runtime_api::hook_bit(forgix::runtime_api::Hook::ModifyBeforeSigning);
  }

 private:
  // The last value rendered and what it was rendered from: the attempts of
  // one client mostly repeat all of it.
  struct Rendered {
    QizUserAgent agent;
    std::vector<metrics::BusinessMetric> features;
    std::optional<forgix::runtime_api::ConnectorMetadata> connector;
    forgix::runtime_api::HeaderValue value;
  };

  std::expected<forgix::runtime_api::HeaderValue, forgix::types::BoxError> header_value(
      const QizUserAgent& agent, std::span<const metrics::BusinessMetric> features,
      const std::optional<forgix::runtime_api::ConnectorMetadata>& connector) const;

  forgix::types::Env env_;
  mutable std::mutex last_mutex_;
  mutable std::optional<Rendered> last_;
};

}  // namespace qiz::runtime::user_agent::interceptor
