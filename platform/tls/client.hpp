// A TLS 1.3 and 1.2 client without I/O: bytes from the server go in, bytes
// for the server and the application's data come out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/bindings/signing.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/key_log.hpp"
#include "platform/tls/provider.hpp"

namespace kelvo::platform::tls {

// Our certificate, for servers that ask for one.
struct ClientIdentity {
  std::vector<std::vector<std::uint8_t>> chain;  // DER, end entity first
  std::shared_ptr<const crypto::bindings::SigningKey> key;
};

struct ClientConfig {
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<const CertificateVerifier> verifier;
  // What to offer, by IANA names in preference order, among what the
  // provider has; the suites' versions are the versions offered. An empty
  // list: the provider's.
  ProviderAlgorithms algorithms;
  std::vector<std::string> alpn;  // offered protocols, in preference order
  // A DNS name (sent as server_name) or an IP address (not sent).
  std::string server_name;
  std::optional<ClientIdentity> identity{};
  // Tests only: where the secrets go (see key_log.hpp); unset otherwise.
  std::shared_ptr<KeyLogObserver> key_log{};
};

class ClientConnection {
 public:
  // A connection whose ClientHello waits in the output. Refused when the
  // configuration leaves no suite, group or signature scheme to offer.
  static TlsResult<ClientConnection> start(ClientConfig config);

  ClientConnection(ClientConnection&&) noexcept;
  ClientConnection& operator=(ClientConnection&&) noexcept;
  ~ClientConnection();

  // Takes bytes from the server. A refusal queues the alert in the output
  // and ends the connection; every later call returns the same error.
  TlsResult<void> receive(std::span<const std::uint8_t> bytes);
  // Seals application data; only after the handshake.
  TlsResult<void> send(std::span<const std::uint8_t> data);
  // Queues close_notify; nothing is sent after it.
  void close();

  // Bytes for the server, taken once.
  std::vector<std::uint8_t> take_output();
  // Application data from the server, taken once.
  std::vector<std::uint8_t> take_received();
  bool has_received() const;

  bool handshake_complete() const;
  // The server sent close_notify.
  bool peer_closed() const;
  // The protocol the server chose, once EncryptedExtensions came.
  const std::optional<std::string>& alpn() const;
  // The suite the server chose (its IANA name), once ServerHello came.
  std::optional<std::string> cipher_suite() const;

  // After the handshake: moves the sequence number of the records we send on
  // as if `count` had gone, so that tests reach the record limits.
  void skip_sent_records(std::uint64_t count);

 private:
  class State;

  explicit ClientConnection(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace kelvo::platform::tls
