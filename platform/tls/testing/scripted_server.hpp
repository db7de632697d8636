// A TLS 1.3 or 1.2 server for tests (the suite decides), built from the
// client's own record layer, key schedules and codecs, that can be told to
// misbehave in the ways a real server cannot be made to. Trusts the client;
// checks only what tests look at.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/key_schedule_tls12.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/testing/fake_provider.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls::testing {

// Stand-in certificates: the stand-in verifier takes a certificate as its
// own public key, so each is shaped like a SubjectPublicKeyInfo of its key
// type (an EC key; an RSA key), which TLS 1.2 suites look at.
inline const Bytes kServerCertificate = {0x30, 0x0e, 0x30, 0x09, 0x06, 0x07, 0x2a, 0x86,
                                         0x48, 0xce, 0x3d, 0x02, 0x01, 0x03, 0x01, 0x00};
inline const Bytes kServerRsaCertificate = {0x30, 0x10, 0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48,
                                            0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x03, 0x01, 0x00};

struct ServerScript {
  std::uint16_t suite = 0x1301;  // a TLS 1.2 suite makes a TLS 1.2 server
  // HelloRetryRequests asking for `retry_group`, before the ServerHello.
  int retries = 0;
  std::uint16_t retry_group = 0x0017;
  // The group of the server's share; none: the client's first share (TLS
  // 1.2: X25519).
  std::optional<std::uint16_t> share_group{};
  bool echo_session_id = true;
  std::optional<std::string> alpn{};
  Bytes encrypted_extensions_extra{};  // raw extensions appended
  bool request_certificate = false;
  std::vector<std::uint16_t> requested_schemes = {0x0807};  // in the CertificateRequest
  Bytes certificate = kServerCertificate;
  std::uint16_t signature_scheme = 0x0807;
  bool break_signature = false;
  bool break_finished = false;
  // TLS 1.2: the last 8 bytes of the server random, the renegotiated
  // connection in renegotiation_info, and whether the server takes the
  // extended master secret.
  std::optional<std::array<std::uint8_t, 8>> random_tail{};
  Bytes renegotiated_connection{};
  bool extended_master_secret = true;
  // The server's encrypted flight goes in records of at most this many bytes.
  std::size_t fragment_len = kMaxPlaintextLen;
  // Applied to the server's flight that holds its Finished before it goes
  // out (TLS 1.3: its whole first flight).
  std::function<void(Bytes&)> tamper{};
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ServerScript script) : script_(std::move(script)) {}

  // Takes the client's bytes and returns the server's answer.
  Bytes receive(std::span<const std::uint8_t> bytes);

  // After the handshake: protected records of the server.
  Bytes application_data(std::span<const std::uint8_t> data);
  Bytes handshake_message(std::span<const std::uint8_t> message);
  Bytes key_update(bool update_requested);
  Bytes hello_request();
  Bytes alert(Alert alert);
  // A raw unprotected record.
  static Bytes plaintext_record(ContentType type, std::span<const std::uint8_t> fragment);

  // Every ClientHello, as read.
  const std::vector<ClientHello>& client_hellos() const { return client_hellos_; }
  // The chain of the client's Certificate (empty when it sent none or an
  // empty one) and the scheme of its CertificateVerify.
  const std::vector<Bytes>& client_chain() const { return client_chain_; }
  std::optional<std::uint16_t> client_verify_scheme() const { return client_verify_scheme_; }
  // Alerts the client sent, in order.
  const std::vector<Alert>& alerts() const { return alerts_; }
  bool client_finished_verified() const { return client_finished_verified_; }
  const Bytes& received() const { return received_; }
  // KeyUpdates the client sent after the handshake.
  int client_key_updates() const { return client_key_updates_; }
  // Moves the sequence number of the client's records on, in step with
  // ClientConnection::skip_sent_records.
  void skip_received_records(std::uint64_t count) { read_->skip_records(count); }

 private:
  void on_client_hello(std::span<const std::uint8_t> message);
  void on_client_finished(std::span<const std::uint8_t> message);
  void on_client_certificate(std::span<const std::uint8_t> message);
  void on_tls12_client_hello(const ClientHello& hello, std::span<const std::uint8_t> message);
  void on_client_key_exchange(std::span<const std::uint8_t> message);
  void on_tls12_client_finished(std::span<const std::uint8_t> message);
  void handle(ContentType type, std::span<const std::uint8_t> content);
  void seal_handshake(std::span<const std::uint8_t> messages, Bytes& out);

  ServerScript script_;
  const CipherSuite* suite_ = nullptr;
  int retries_sent_ = 0;
  std::vector<ClientHello> client_hellos_;
  std::vector<Bytes> client_chain_;
  std::optional<std::uint16_t> client_verify_scheme_;
  // TLS 1.2
  HelloRandom server_random_{};
  Bytes server_share_;
  bool extended_master_secret_ = false;
  std::optional<Tls12Secrets> tls12_secrets_;
  std::optional<RecordProtection> pending_read_;
  Transcript transcript_;
  std::optional<KeySchedule> schedule_;
  std::optional<TrafficSecrets> handshake_;
  std::optional<TrafficSecrets> application_;
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  RecordReader reader_;
  HandshakeJoiner joiner_;
  std::vector<Alert> alerts_;
  bool client_finished_verified_ = false;
  int client_key_updates_ = 0;
  Bytes received_;
  Bytes out_;
};

}  // namespace kelvo::platform::tls::testing
