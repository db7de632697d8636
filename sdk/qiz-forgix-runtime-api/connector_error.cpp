#include "sdk/qiz-forgix-runtime-api/connector_error.hpp"

#include <string_view>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shared-types/overloaded.hpp"
#include "sdk/qiz-forgix-runtime-api/detail/duration_debug.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::runtime_api {
namespace {

constexpr std::string_view kConnectionTarget = "qiz_forgix_runtime_api::client::connection";

std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? "Some(" + types::quoted_text(*text) + ")" : "None";
}

}  // namespace

std::string debug_text(ConnectionId id) { return fmt::format("ConnectionId({})", id.value); }

std::string debug_text(const ConnectionEstablishmentMetadata& m) {
  return "ConnectionEstablishmentMetadata { total_duration: " + detail::optional_duration_text(m.total_duration) +
         ", transport_duration: " + detail::optional_duration_text(m.transport_duration) +
         ", protocol_handshake_duration: " + detail::optional_duration_text(m.protocol_handshake_duration) +
         ", dns_duration: " + detail::optional_duration_text(m.dns_duration) +
         ", socket_connect_duration: " + detail::optional_duration_text(m.socket_connect_duration) +
         ", proxy_duration: " + detail::optional_duration_text(m.proxy_duration) +
         ", tls_duration: " + detail::optional_duration_text(m.tls_duration) + " }";
}

void ConnectionMetadata::poison(const kelvo::platform::log::Span& span) const {
  kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Debug, kConnectionTarget, {},
                               "Connection encountered an issue and should not be re-used. Marking it for closure");
  if (poison_fn) (*poison_fn)(span);
}

std::string debug_text(const ConnectionMetadata& m) {
  return fmt::format(
      "ForgixConnection {{ is_proxied: {}, remote_addr: {}, local_addr: {}, connection_id: {}, "
      "establishment: {} }}",
      m.is_proxied, optional_quoted(m.remote_addr), optional_quoted(m.local_addr), types::debug_string(m.connection_id),
      types::debug_string(m.establishment));
}

std::string debug_text(const ConnectionStatus& status) {
  return std::visit(kelvo::shared_types::Overloaded{[](const ConnectionStatus::Unknown&) { return std::string("Unknown"); },
                               [](const ConnectionStatus::NeverConnected&) { return std::string("NeverConnected"); },
                               [](const ConnectionStatus::Connected& connected) {
                                 return "Connected(" + debug_text(connected.metadata) + ")";
                               }},
                    status.state);
}

std::string debug_text(const ConnectorErrorKind& kind) {
  return std::visit(kelvo::shared_types::Overloaded{[](const ConnectorErrorKind::Timeout&) { return std::string("Timeout"); },
                               [](const ConnectorErrorKind::User&) { return std::string("User"); },
                               [](const ConnectorErrorKind::Io&) { return std::string("Io"); },
                               [](const ConnectorErrorKind::Other& other) {
                                 return "Other(" + types::debug_string(other.retry_kind) + ")";
                               }},
                    kind.kind);
}

std::string ConnectorError::to_string() const {
  return std::visit(kelvo::shared_types::Overloaded{[](const ConnectorErrorKind::Timeout&) { return "timeout"; },
                               [](const ConnectorErrorKind::User&) { return "user error"; },
                               [](const ConnectorErrorKind::Io&) { return "io error"; },
                               [](const ConnectorErrorKind::Other&) { return "other"; }},
                    kind_.kind);
}

std::string debug_text(const ConnectorError& error) {
  return "ConnectorError { kind: " + debug_text(error.kind_) +
         ", source: " + (error.source_ ? error.source_->debug() : std::string("None")) +
         ", connection: " + debug_text(error.connection_) + " }";
}

}  // namespace qiz::forgix::runtime_api
