#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime_api {

// A connection's number; prints as ConnectionId(7).
struct ConnectionId {
  std::uint64_t value;
  friend std::string debug_text(ConnectionId id);
};

// How long setting a connection up took; this client's connector leaves it empty.
struct ConnectionEstablishmentMetadata {
  std::optional<types::Duration> total_duration;
  std::optional<types::Duration> transport_duration;
  std::optional<types::Duration> protocol_handshake_duration;
  std::optional<types::Duration> dns_duration;
  std::optional<types::Duration> socket_connect_duration;
  std::optional<types::Duration> proxy_duration;
  std::optional<types::Duration> tls_duration;
  friend std::string debug_text(const ConnectionEstablishmentMetadata& metadata);
};

// What is known of the connection a request went over, and the way to keep
// it from being reused.
struct ConnectionMetadata {
  using PoisonFn = std::function<void(const kelvo::platform::log::Span&)>;

  bool is_proxied = false;
  std::optional<std::string> remote_addr;
  std::optional<std::string> local_addr;
  std::optional<ConnectionId> connection_id;
  std::optional<ConnectionEstablishmentMetadata> establishment;
  // Marks the pooled connection as not reusable, writing into the span it
  // is given; not printed.
  std::shared_ptr<const PoisonFn> poison_fn;

  // Logs at debug level into `span`, the call's, and marks the connection.
  void poison(const kelvo::platform::log::Span& span) const;
  // ForgixConnection { is_proxied: .., remote_addr: .., local_addr: .., connection_id: .., establishment: .. }
  friend std::string debug_text(const ConnectionMetadata& metadata);
};

struct ConnectionStatus {
  struct Unknown {};
  struct NeverConnected {};
  struct Connected {
    ConnectionMetadata metadata;
  };
  std::variant<Unknown, NeverConnected, Connected> state;

  friend std::string debug_text(const ConnectionStatus& status);
};

struct ConnectorErrorKind {
  struct Timeout {};
  struct User {};
  struct Io {};
  struct Other {
    std::optional<RetryErrorKind> retry_kind;
  };
  std::variant<Timeout, User, Io, Other> kind;

  friend std::string debug_text(const ConnectorErrorKind& kind);
};

// A request that could not be sent or whose response never came.
class ConnectorError {
 public:
  ConnectorError(ConnectorErrorKind kind, types::BoxError source, ConnectionStatus connection)
      : kind_(std::move(kind)), source_(std::move(source)), connection_(std::move(connection)) {}

  const ConnectorErrorKind& kind() const { return kind_; }
  const ConnectionStatus& connection() const { return connection_; }
  // The underlying failure; the connection status is left behind.
  types::BoxError into_source() && { return std::move(source_); }

  // "timeout", "user error", "io error" or "other".
  std::string to_string() const;
  const types::SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const ConnectorError& error);

 private:
  ConnectorErrorKind kind_;
  types::BoxError source_;
  ConnectionStatus connection_;
};

}  // namespace qiz::forgix::runtime_api
