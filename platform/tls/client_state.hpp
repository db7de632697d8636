// The client's state, shared by the parts of the handshake common to both
// versions (client.cpp), TLS 1.3's (client_tls13.cpp) and TLS 1.2's
// (client_tls12.cpp). Private to the client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/bindings/secret.hpp"
#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/client.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/key_schedule_tls12.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls {

// "Finished", or "handshake message 99" for a type we do not know.
std::string message_name(HandshakeType type);

// Everything one connection knows, with the handlers of both versions working on the same fields.
// A handler checks its message, leaves what later ones need in the fields and moves phase_ on. In
// TLS 1.2, for example, the certificate handler stores server_public_key_, the ServerKeyExchange
// handler verifies with it and stores premaster_secret_, and the ServerHelloDone handler turns
// that into keys.
class ClientConnection::State {
 public:
  // Names what the client waits for next. The versions share kWaitServerHello and part there; TLS
  // 1.2 then goes through its own phases in the order listed, skipping kWaitServerHelloDone when
  // no certificate request comes, and ends in kConnected.
  enum class Phase {
    kWaitServerHello,
    // TLS 1.3
    kWaitEncryptedExtensions,
    kWaitCertificateOrRequest,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    // TLS 1.2
    kWaitServerCertificate,
    kWaitServerKeyExchange,
    kWaitCertificateRequestOrDone,
    kWaitServerHelloDone,
    kWaitChangeCipherSpec,
    kWaitServerFinished,
    kConnected,
    kFailed,
  };

  explicit State(ClientConfig config) : config_(std::move(config)) {}

  TlsResult<void> begin();
  TlsResult<void> receive(std::span<const std::uint8_t> bytes);
  TlsResult<void> send(std::span<const std::uint8_t> data);
  void close();

  ClientConfig config_;
  // Plain pointers, as is suite_, so the suites they point to must outlive the connection.
  std::vector<const CipherSuite*> suites_;
  std::vector<std::uint16_t> groups_;
  std::vector<std::uint16_t> schemes_;  // all offered, PKCS#1 too when TLS 1.2 is
  // Kept after sending because its random goes into the TLS 1.2 key derivation and into the
  // content the server signs.
  ClientHello hello_;
  // Dropped once the server picks TLS 1.2, where the key exchange starts only after the server has
  // named its group.
  std::vector<std::unique_ptr<KeyExchange>> key_exchanges_;
  // Messages must be added exactly as sent or received and in that order, or signatures and
  // Finished values will not match the server's.
  Transcript transcript_;
  // Null until a suite is chosen, and until then is_tls12() is false.
  const CipherSuite* suite_ = nullptr;
  bool retried_ = false;
  std::optional<KeySchedule> schedule_;
  std::optional<TrafficSecrets> handshake_secrets_;
  std::optional<TrafficSecrets> application_secrets_;
  // Reading and writing have separate protection because the two directions change keys at
  // different moments.
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  RecordReader reader_;
  HandshakeJoiner joiner_;
  // Being set matters in itself: a server that asked gets a Certificate message even when we have
  // nothing to put in it.
  std::optional<CertificateRequest> certificate_request_;
  std::optional<std::uint16_t> client_scheme_;  // ours, when we answer a request with our certificate
  std::vector<std::uint8_t> server_public_key_;
  std::optional<std::string> alpn_;
  // TLS 1.2
  HelloRandom server_random_{};
  bool extended_master_secret_ = false;
  std::vector<std::uint8_t> client_share_;
  // Lives only from the ServerKeyExchange to the ServerHelloDone, where the derived secrets
  // replace it.
  std::optional<crypto::bindings::SecretBytes> premaster_secret_;
  // Needed until the server's Finished has been checked, then dropped.
  std::optional<Tls12Secrets> tls12_secrets_;
  // The server's record keys, derived together with ours but not used until its change_cipher_spec
  // arrives.
  std::optional<RecordProtection> pending_read_;
  Phase phase_ = Phase::kWaitServerHello;
  bool peer_closed_ = false;
  bool closed_ = false;
  std::optional<TlsError> failure_;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> received_;

 private:
  bool offers(std::uint16_t version) const;
  bool is_tls12() const { return suite_ && suite_->is_tls12(); }
  TlsResult<void> fail(TlsError error);
  TlsResult<void> handle_record(const Record& record);
  TlsResult<void> dispatch(ContentType type, std::span<const std::uint8_t> content);
  TlsResult<void> handle_alert(std::span<const std::uint8_t> content);
  TlsResult<void> handle_message(std::span<const std::uint8_t> message);
  TlsResult<void> on_server_hello(std::span<const std::uint8_t> message);
  TlsResult<void> check_hello_common(const ServerHello& hello);
  TlsResult<void> add_key_share(std::uint16_t group);
  TlsResult<void> keys_may_change() const;
  TlsResult<void> accept_alpn(const std::optional<std::string>& alpn);
  TlsResult<void> send_handshake(std::span<const std::uint8_t> message);
  void log_secret(std::string_view label, std::span<const std::uint8_t> secret) const;
  void send_plaintext(ContentType type, std::span<const std::uint8_t> fragment);

  // TLS 1.3
  TlsResult<void> check_tls13_hello(const ServerHello& hello);
  TlsResult<void> on_tls13_server_hello(const ServerHello& hello, std::span<const std::uint8_t> message);
  TlsResult<void> on_hello_retry_request(const ServerHello& hello, std::span<const std::uint8_t> message);
  TlsResult<void> on_encrypted_extensions(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate_request(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate_verify(std::span<const std::uint8_t> message);
  TlsResult<void> on_finished(std::span<const std::uint8_t> message);
  TlsResult<void> send_client_certificate();
  TlsResult<void> on_post_handshake(std::span<const std::uint8_t> message);
  TlsResult<void> update_write_key();

  // TLS 1.2
  TlsResult<void> on_tls12_server_hello(const ServerHello& hello, std::span<const std::uint8_t> message);
  TlsResult<void> on_tls12_certificate(std::span<const std::uint8_t> message);
  TlsResult<void> on_server_key_exchange(std::span<const std::uint8_t> message);
  TlsResult<void> on_tls12_certificate_request(std::span<const std::uint8_t> message);
  TlsResult<void> on_server_hello_done(std::span<const std::uint8_t> message);
  // Takes a record fragment, not a handshake message: change_cipher_spec has its own content type
  // and never enters the transcript.
  TlsResult<void> on_tls12_change_cipher_spec(std::span<const std::uint8_t> fragment);
  TlsResult<void> on_tls12_finished(std::span<const std::uint8_t> message);
  TlsResult<void> on_tls12_post_handshake(std::span<const std::uint8_t> message);
};

}  // namespace kelvo::platform::tls
