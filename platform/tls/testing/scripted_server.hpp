// A TLS 1.3 server for tests, built from the client's own record layer and
// key schedule, that can be told to misbehave in the ways a real server
// cannot be made to. Trusts the client; checks only what tests look at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/testing/fake_provider.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls::testing {

inline const Bytes kServerCertificate = {0x30, 0x03, 0x02, 0x01, 0x01};

struct ServerScript {
  std::uint16_t suite = 0x1301;
  // HelloRetryRequests asking for `retry_group`, before the ServerHello.
  int retries = 0;
  std::uint16_t retry_group = 0x0017;
  // The group of the server's share; none: the client's first share.
  std::optional<std::uint16_t> share_group{};
  bool echo_session_id = true;
  std::optional<std::string> alpn{};
  Bytes encrypted_extensions_extra{};  // raw extensions appended
  bool request_certificate = false;
  std::uint16_t signature_scheme = 0x0807;
  bool break_signature = false;
  bool break_finished = false;
  // The server's encrypted flight goes in records of at most this many bytes.
  std::size_t fragment_len = kMaxPlaintextLen;
  // Applied to the server's whole first flight before it goes out.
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
  Bytes alert(Alert alert);
  // A raw unprotected record.
  static Bytes plaintext_record(ContentType type, std::span<const std::uint8_t> fragment);

  // Every ClientHello, as read.
  const std::vector<ClientHello>& client_hellos() const { return client_hellos_; }
  // Alerts the client sent, in order.
  const std::vector<Alert>& alerts() const { return alerts_; }
  bool client_finished_verified() const { return client_finished_verified_; }
  const Bytes& received() const { return received_; }

 private:
  void on_client_hello(std::span<const std::uint8_t> message);
  void on_client_finished(std::span<const std::uint8_t> message);
  void handle(ContentType type, std::span<const std::uint8_t> content);
  void seal_handshake(std::span<const std::uint8_t> messages, Bytes& out);

  ServerScript script_;
  const CipherSuite* suite_ = nullptr;
  int retries_sent_ = 0;
  std::vector<ClientHello> client_hellos_;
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
  Bytes received_;
  Bytes out_;
};

}  // namespace kelvo::platform::tls::testing
