#include "platform/tls/client.hpp"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "crypto/bindings/tls/tls_hmac.hpp"
#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/names.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

// How many records one AES-GCM key seals before we move to the next key
// (RFC 8446, section 5.5, keeps the limit a little above this).
constexpr std::uint64_t kAesGcmRecordsPerKey = std::uint64_t{1} << 24;
constexpr std::size_t kKeySharesOffered = 2;

bool is_ip_literal(const std::string& name) {
  std::array<std::uint8_t, 16> address{};
  return inet_pton(AF_INET, name.c_str(), address.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address.data()) == 1;
}

std::string message_name(HandshakeType type) {
  switch (type) {
    case HandshakeType::kClientHello:
      return "ClientHello";
    case HandshakeType::kServerHello:
      return "ServerHello";
    case HandshakeType::kNewSessionTicket:
      return "NewSessionTicket";
    case HandshakeType::kEndOfEarlyData:
      return "EndOfEarlyData";
    case HandshakeType::kEncryptedExtensions:
      return "EncryptedExtensions";
    case HandshakeType::kCertificate:
      return "Certificate";
    case HandshakeType::kCertificateRequest:
      return "CertificateRequest";
    case HandshakeType::kCertificateVerify:
      return "CertificateVerify";
    case HandshakeType::kFinished:
      return "Finished";
    case HandshakeType::kKeyUpdate:
      return "KeyUpdate";
    case HandshakeType::kMessageHash:
      return "message_hash";
  }
  return fmt::format("handshake message {}", static_cast<int>(type));
}

template <class T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::ranges::find(values, value) != values.end();
}

// The configured names the provider has, in the configured order; all of
// the provider's when none are configured.
std::vector<std::string> offered(const std::vector<std::string>& configured, const std::vector<std::string>& provided) {
  if (configured.empty()) return provided;
  std::vector<std::string> kept;
  for (const auto& name : configured) {
    if (contains(provided, name)) kept.push_back(name);
  }
  return kept;
}

}  // namespace

class ClientConnection::State {
 public:
  enum class Phase {
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificateOrRequest,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kFailed,
  };

  explicit State(ClientConfig config) : config_(std::move(config)) {}

  TlsResult<void> begin();
  TlsResult<void> receive(std::span<const std::uint8_t> bytes);
  TlsResult<void> send(std::span<const std::uint8_t> data);
  void close();

  ClientConfig config_;
  std::vector<const CipherSuite*> suites_;
  std::vector<std::uint16_t> groups_;
  std::vector<std::uint16_t> schemes_;
  ClientHello hello_;
  std::vector<std::unique_ptr<KeyExchange>> key_exchanges_;
  Transcript transcript_;
  const CipherSuite* suite_ = nullptr;
  bool retried_ = false;
  std::optional<KeySchedule> schedule_;
  std::optional<TrafficSecrets> handshake_secrets_;
  std::optional<TrafficSecrets> application_secrets_;
  std::optional<RecordProtection> read_;
  std::optional<RecordProtection> write_;
  RecordReader reader_;
  HandshakeJoiner joiner_;
  std::optional<CertificateRequest> certificate_request_;
  std::vector<std::uint8_t> server_public_key_;
  std::optional<std::string> alpn_;
  Phase phase_ = Phase::kWaitServerHello;
  bool peer_closed_ = false;
  bool closed_ = false;
  std::optional<TlsError> failure_;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> received_;

 private:
  TlsResult<void> fail(TlsError error);
  TlsResult<void> handle_record(const Record& record);
  TlsResult<void> dispatch(ContentType type, std::span<const std::uint8_t> content);
  TlsResult<void> handle_alert(std::span<const std::uint8_t> content);
  TlsResult<void> handle_message(std::span<const std::uint8_t> message);
  TlsResult<void> on_server_hello(std::span<const std::uint8_t> message);
  TlsResult<void> on_hello_retry_request(const ServerHello& hello, std::span<const std::uint8_t> message);
  TlsResult<void> on_encrypted_extensions(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate_request(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate(std::span<const std::uint8_t> message);
  TlsResult<void> on_certificate_verify(std::span<const std::uint8_t> message);
  TlsResult<void> on_finished(std::span<const std::uint8_t> message);
  TlsResult<void> on_post_handshake(std::span<const std::uint8_t> message);
  TlsResult<void> check_hello_common(const ServerHello& hello);
  TlsResult<void> add_key_share(std::uint16_t group);
  TlsResult<void> keys_may_change() const;
  TlsResult<void> send_handshake(std::span<const std::uint8_t> message);
  TlsResult<void> update_write_key();
  void send_plaintext(ContentType type, std::span<const std::uint8_t> fragment);
};

TlsResult<void> ClientConnection::State::begin() {
  if (!config_.provider || !config_.verifier) return refuse(Alert::kInternalError, "TLS client without a provider");
  const auto& provided = config_.provider->algorithms();
  const auto& wanted = config_.algorithms;
  for (const auto& name : offered(wanted.cipher_suites, provided.cipher_suites)) {
    if (const CipherSuite* suite = find_tls13_suite(name)) suites_.push_back(suite);
  }
  for (const auto& name : offered(wanted.key_exchange_groups, provided.key_exchange_groups)) {
    if (const auto code = group_code(name)) groups_.push_back(*code);
  }
  for (const auto& name : offered(wanted.signature_algorithms, provided.signature_algorithms)) {
    const auto code = signature_scheme_code(name);
    if (code && !is_pkcs1_scheme(*code)) schemes_.push_back(*code);
  }
  if (suites_.empty() || groups_.empty() || schemes_.empty()) {
    return refuse(Alert::kInternalError, "the TLS configuration leaves no TLS 1.3 suite, group or signature scheme");
  }
  if (auto random = config_.provider->fill_random(hello_.random); !random) return random;
  hello_.session_id.resize(32);
  if (auto random = config_.provider->fill_random(hello_.session_id); !random) return random;
  for (const auto* suite : suites_) hello_.cipher_suites.push_back(suite->code);
  if (!is_ip_literal(config_.server_name)) hello_.server_name = config_.server_name;
  hello_.groups = groups_;
  hello_.signature_schemes = schemes_;
  hello_.alpn = config_.alpn;
  for (std::size_t i = 0; i < std::min(kKeySharesOffered, groups_.size()); ++i) {
    if (auto added = add_key_share(groups_[i]); !added) return added;
  }
  const auto encoded = encode(hello_);
  transcript_.add(encoded);
  send_plaintext(ContentType::kHandshake, encoded);
  return {};
}

TlsResult<void> ClientConnection::State::add_key_share(std::uint16_t group) {
  auto exchange = config_.provider->start_key_exchange(group);
  if (!exchange) return std::unexpected(exchange.error());
  const auto share = (*exchange)->public_share();
  hello_.key_shares.push_back({group, {share.begin(), share.end()}});
  key_exchanges_.push_back(std::move(*exchange));
  return {};
}

void ClientConnection::State::send_plaintext(ContentType type, std::span<const std::uint8_t> fragment) {
  while (!fragment.empty()) {
    const auto piece = fragment.first(std::min(fragment.size(), kMaxPlaintextLen));
    append_record(output_, type, piece);
    fragment = fragment.subspan(piece.size());
  }
}

TlsResult<void> ClientConnection::State::send_handshake(std::span<const std::uint8_t> message) {
  while (!message.empty()) {
    const auto piece = message.first(std::min(message.size(), kMaxPlaintextLen));
    if (auto sealed = write_->seal(ContentType::kHandshake, piece, output_); !sealed) return sealed;
    message = message.subspan(piece.size());
  }
  return {};
}

TlsResult<void> ClientConnection::State::fail(TlsError error) {
  if (!error.from_peer() && phase_ != Phase::kFailed && !closed_) {
    const std::array<std::uint8_t, 2> alert = {2, static_cast<std::uint8_t>(error.alert())};
    if (write_) {
      static_cast<void>(write_->seal(ContentType::kAlert, alert, output_));
    } else {
      send_plaintext(ContentType::kAlert, alert);
    }
  }
  phase_ = Phase::kFailed;
  key_exchanges_.clear();
  failure_ = error;
  return std::unexpected(std::move(error));
}

TlsResult<void> ClientConnection::State::receive(std::span<const std::uint8_t> bytes) {
  if (failure_) return std::unexpected(*failure_);
  reader_.feed(bytes);
  while (!peer_closed_) {
    auto record = reader_.next();
    if (!record) return fail(std::move(record.error()));
    if (!record->has_value()) break;
    if (auto handled = handle_record(**record); !handled) return fail(std::move(handled.error()));
  }
  return {};
}

TlsResult<void> ClientConnection::State::handle_record(const Record& record) {
  if (record.type == ContentType::kChangeCipherSpec) {
    // Middlebox compatibility: one byte 0x01, unprotected, before the
    // server's Finished.
    const bool in_handshake = phase_ != Phase::kConnected && (phase_ != Phase::kWaitServerHello || retried_);
    if (!in_handshake || record.fragment.size() != 1 || record.fragment[0] != 1) {
      return refuse(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
    }
    return {};
  }
  if (read_) {
    auto opened = read_->open(record);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return dispatch(opened->first, opened->second);
  }
  if (record.fragment.size() > kMaxPlaintextLen) {
    return refuse(Alert::kRecordOverflow, "plaintext record over the limit");
  }
  return dispatch(record.type, record.fragment);
}

TlsResult<void> ClientConnection::State::dispatch(ContentType type, std::span<const std::uint8_t> content) {
  switch (type) {
    case ContentType::kAlert:
      return handle_alert(content);
    case ContentType::kHandshake:
      if (content.empty()) return refuse(Alert::kUnexpectedMessage, "empty handshake record");
      joiner_.feed(content);
      for (;;) {
        auto message = joiner_.next();
        if (!message) return std::unexpected(std::move(message.error()));
        if (!message->has_value()) return {};
        if (auto handled = handle_message(**message); !handled) return handled;
      }
    case ContentType::kApplicationData:
      if (phase_ != Phase::kConnected) return refuse(Alert::kUnexpectedMessage, "application data in the handshake");
      received_.insert(received_.end(), content.begin(), content.end());
      return {};
    case ContentType::kChangeCipherSpec:
      break;
  }
  return refuse(Alert::kUnexpectedMessage, "protected change_cipher_spec");
}

TlsResult<void> ClientConnection::State::handle_alert(std::span<const std::uint8_t> content) {
  if (content.size() != 2) return refuse(Alert::kDecodeError, "malformed alert");
  const auto alert = static_cast<Alert>(content[1]);
  if (alert == Alert::kUserCanceled) return {};
  if (alert == Alert::kCloseNotify && phase_ == Phase::kConnected) {
    peer_closed_ = true;
    return {};
  }
  return std::unexpected(TlsError::from_peer(alert));
}

TlsResult<void> ClientConnection::State::handle_message(std::span<const std::uint8_t> message) {
  const auto type = message_type(message);
  const auto unexpected = [&] {
    return refuse(Alert::kUnexpectedMessage, fmt::format("unexpected {}", message_name(type)));
  };
  switch (phase_) {
    case Phase::kWaitServerHello:
      if (type != HandshakeType::kServerHello) return unexpected();
      return on_server_hello(message);
    case Phase::kWaitEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return unexpected();
      return on_encrypted_extensions(message);
    case Phase::kWaitCertificateOrRequest:
      if (type == HandshakeType::kCertificateRequest) return on_certificate_request(message);
      [[fallthrough]];
    case Phase::kWaitCertificate:
      if (type != HandshakeType::kCertificate) return unexpected();
      return on_certificate(message);
    case Phase::kWaitCertificateVerify:
      if (type != HandshakeType::kCertificateVerify) return unexpected();
      return on_certificate_verify(message);
    case Phase::kWaitFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      return on_finished(message);
    case Phase::kConnected:
      return on_post_handshake(message);
    case Phase::kFailed:
      break;
  }
  return unexpected();
}

TlsResult<void> ClientConnection::State::check_hello_common(const ServerHello& hello) {
  if (hello.version != kTls13Version) return refuse(Alert::kProtocolVersion, "server did not choose TLS 1.3");
  const auto* suite = find_tls13_suite(hello.cipher_suite);
  if (!suite || !contains(suites_, suite)) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("server chose cipher suite {:#06x}, not offered", hello.cipher_suite));
  }
  if (suite_ && suite_ != suite) return refuse(Alert::kIllegalParameter, "server changed the cipher suite");
  if (hello.session_id != hello_.session_id) {
    return refuse(Alert::kIllegalParameter, "server did not echo the session id");
  }
  if (!suite_) {
    suite_ = suite;
    transcript_.select_hash(*suite->hash);
  }
  return {};
}

TlsResult<void> ClientConnection::State::on_server_hello(std::span<const std::uint8_t> message) {
  auto hello = decode_server_hello(message);
  if (!hello) return std::unexpected(std::move(hello.error()));
  if (hello->retry_request) return on_hello_retry_request(*hello, message);
  if (auto checked = check_hello_common(*hello); !checked) return checked;
  if (!hello->key_share) return refuse(Alert::kMissingExtension, "ServerHello without a key share");
  const auto exchange = std::ranges::find_if(
      key_exchanges_, [&](const auto& candidate) { return candidate->group() == hello->key_share->group; });
  if (exchange == key_exchanges_.end()) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("server's key share is for group {:#06x}, not one we sent", hello->key_share->group));
  }
  auto shared = (*exchange)->complete(hello->key_share->key_exchange);
  key_exchanges_.clear();
  if (!shared) return std::unexpected(std::move(shared.error()));
  transcript_.add(message);
  schedule_.emplace(*suite_->hash);
  schedule_->add_shared_secret(shared->bytes());
  if (auto ready = keys_may_change(); !ready) return ready;
  handshake_secrets_ = schedule_->traffic_secrets(transcript_.current().bytes());
  auto read = RecordProtection::create(*suite_, handshake_secrets_->server, RecordProtection::Direction::kOpen);
  auto write = RecordProtection::create(*suite_, handshake_secrets_->client, RecordProtection::Direction::kSeal);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!write) return std::unexpected(std::move(write.error()));
  read_ = std::move(*read);
  write_ = std::move(*write);
  // Middlebox compatibility: our protected records follow a change_cipher_spec.
  send_plaintext(ContentType::kChangeCipherSpec, std::array<std::uint8_t, 1>{1});
  phase_ = Phase::kWaitEncryptedExtensions;
  return {};
}

TlsResult<void> ClientConnection::State::on_hello_retry_request(const ServerHello& hello,
                                                                std::span<const std::uint8_t> message) {
  if (retried_) return refuse(Alert::kUnexpectedMessage, "second HelloRetryRequest");
  if (auto checked = check_hello_common(hello); !checked) return checked;
  if (!hello.selected_group) return refuse(Alert::kIllegalParameter, "HelloRetryRequest without a group");
  const auto group = *hello.selected_group;
  if (!contains(groups_, group)) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("HelloRetryRequest asks for group {:#06x}, not offered", group));
  }
  if (std::ranges::any_of(key_exchanges_, [&](const auto& exchange) { return exchange->group() == group; })) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("HelloRetryRequest asks for group {:#06x}, already shared", group));
  }
  retried_ = true;
  transcript_.replace_with_message_hash();
  transcript_.add(message);
  key_exchanges_.clear();
  hello_.key_shares.clear();
  if (auto added = add_key_share(group); !added) return added;
  hello_.cookie = hello.cookie;
  const auto encoded = encode(hello_);
  transcript_.add(encoded);
  send_plaintext(ContentType::kChangeCipherSpec, std::array<std::uint8_t, 1>{1});
  send_plaintext(ContentType::kHandshake, encoded);
  return {};
}

TlsResult<void> ClientConnection::State::on_encrypted_extensions(std::span<const std::uint8_t> message) {
  auto extensions = decode_encrypted_extensions(message);
  if (!extensions) return std::unexpected(std::move(extensions.error()));
  if (extensions->alpn) {
    if (config_.alpn.empty()) return refuse(Alert::kUnsupportedExtension, "server sent ALPN we did not offer");
    if (!contains(config_.alpn, *extensions->alpn)) {
      return refuse(Alert::kIllegalParameter, fmt::format("server chose ALPN \"{}\", not offered", *extensions->alpn));
    }
  }
  alpn_ = extensions->alpn;
  transcript_.add(message);
  phase_ = Phase::kWaitCertificateOrRequest;
  return {};
}

TlsResult<void> ClientConnection::State::on_certificate_request(std::span<const std::uint8_t> message) {
  auto request = decode_certificate_request(message);
  if (!request) return std::unexpected(std::move(request.error()));
  if (!request->request_context.empty()) {
    return refuse(Alert::kIllegalParameter, "CertificateRequest in the handshake with a context");
  }
  certificate_request_ = std::move(*request);
  transcript_.add(message);
  phase_ = Phase::kWaitCertificate;
  return {};
}

TlsResult<void> ClientConnection::State::on_certificate(std::span<const std::uint8_t> message) {
  auto certificate = decode_certificate(message);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  if (!certificate->request_context.empty()) return refuse(Alert::kIllegalParameter, "Certificate with a context");
  if (certificate->chain.empty()) return refuse(Alert::kDecodeError, "server sent no certificate");
  auto public_key = config_.verifier->verify_server(certificate->chain, config_.server_name);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  server_public_key_ = std::move(*public_key);
  transcript_.add(message);
  phase_ = Phase::kWaitCertificateVerify;
  return {};
}

TlsResult<void> ClientConnection::State::on_certificate_verify(std::span<const std::uint8_t> message) {
  auto verify = decode_certificate_verify(message);
  if (!verify) return std::unexpected(std::move(verify.error()));
  if (!contains(schemes_, verify->scheme)) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("CertificateVerify by scheme {:#06x}, not offered", verify->scheme));
  }
  const auto content = server_signed_content(transcript_.current().bytes());
  if (!config_.provider->verify_signature(verify->scheme, server_public_key_, content, verify->signature)) {
    return refuse(Alert::kDecryptError, "server's CertificateVerify signature is not valid");
  }
  transcript_.add(message);
  phase_ = Phase::kWaitFinished;
  return {};
}

TlsResult<void> ClientConnection::State::keys_may_change() const {
  if (joiner_.has_partial()) return refuse(Alert::kUnexpectedMessage, "handshake message spans a key change");
  return {};
}

TlsResult<void> ClientConnection::State::on_finished(std::span<const std::uint8_t> message) {
  const auto& hash = *suite_->hash;
  const auto expected = bindings::tls_hmac::sign(hash, finished_key(hash, handshake_secrets_->server).bytes(),
                                                 transcript_.current().bytes());
  if (!bindings::tls_hmac::constant_time_equal(message_body(message), expected.bytes())) {
    return refuse(Alert::kDecryptError, "server's Finished does not match the handshake");
  }
  if (auto ready = keys_may_change(); !ready) return ready;
  transcript_.add(message);
  const auto through_server_finished = transcript_.current();
  schedule_->add_zero_secret();
  application_secrets_ = schedule_->traffic_secrets(through_server_finished.bytes());
  auto read = RecordProtection::create(*suite_, application_secrets_->server, RecordProtection::Direction::kOpen);
  if (!read) return std::unexpected(std::move(read.error()));
  read_ = std::move(*read);
  if (certificate_request_) {
    // No client certificate: an empty one, as the request's answer.
    const auto empty = encode_certificate({certificate_request_->request_context, {}});
    transcript_.add(empty);
    if (auto sent = send_handshake(empty); !sent) return sent;
  }
  const auto verify_data = bindings::tls_hmac::sign(hash, finished_key(hash, handshake_secrets_->client).bytes(),
                                                    transcript_.current().bytes());
  if (auto sent = send_handshake(encode_finished(verify_data.bytes())); !sent) return sent;
  auto write = RecordProtection::create(*suite_, application_secrets_->client, RecordProtection::Direction::kSeal);
  if (!write) return std::unexpected(std::move(write.error()));
  write_ = std::move(*write);
  handshake_secrets_.reset();
  schedule_.reset();
  phase_ = Phase::kConnected;
  return {};
}

TlsResult<void> ClientConnection::State::update_write_key() {
  if (auto sent = send_handshake(encode_key_update(false)); !sent) return sent;
  application_secrets_->client = next_traffic_secret(*suite_->hash, application_secrets_->client);
  auto write = RecordProtection::create(*suite_, application_secrets_->client, RecordProtection::Direction::kSeal);
  if (!write) return std::unexpected(std::move(write.error()));
  write_ = std::move(*write);
  return {};
}

TlsResult<void> ClientConnection::State::on_post_handshake(std::span<const std::uint8_t> message) {
  switch (message_type(message)) {
    case HandshakeType::kNewSessionTicket:
      return {};  // no resumption
    case HandshakeType::kKeyUpdate: {
      const auto requested = decode_key_update(message);
      if (!requested) return std::unexpected(requested.error());
      if (auto ready = keys_may_change(); !ready) return ready;
      application_secrets_->server = next_traffic_secret(*suite_->hash, application_secrets_->server);
      auto read = RecordProtection::create(*suite_, application_secrets_->server, RecordProtection::Direction::kOpen);
      if (!read) return std::unexpected(std::move(read.error()));
      read_ = std::move(*read);
      if (*requested && !closed_) return update_write_key();
      return {};
    }
    default:
      return refuse(Alert::kUnexpectedMessage,
                    fmt::format("unexpected {} after the handshake", message_name(message_type(message))));
  }
}

TlsResult<void> ClientConnection::State::send(std::span<const std::uint8_t> data) {
  if (failure_) return std::unexpected(*failure_);
  if (phase_ != Phase::kConnected || closed_) {
    return refuse(Alert::kInternalError, "application data before the handshake or after close");
  }
  while (!data.empty()) {
    if (suite_->aead != AeadCipher::kChaCha20Poly1305 && write_->sequence() + 1 >= kAesGcmRecordsPerKey) {
      if (auto updated = update_write_key(); !updated) return fail(std::move(updated.error()));
    }
    const auto piece = data.first(std::min(data.size(), kMaxPlaintextLen));
    if (auto sealed = write_->seal(ContentType::kApplicationData, piece, output_); !sealed) {
      return fail(std::move(sealed.error()));
    }
    data = data.subspan(piece.size());
  }
  return {};
}

void ClientConnection::State::close() {
  if (closed_ || phase_ == Phase::kFailed) return;
  const std::array<std::uint8_t, 2> alert = {1, static_cast<std::uint8_t>(Alert::kCloseNotify)};
  if (write_) {
    static_cast<void>(write_->seal(ContentType::kAlert, alert, output_));
  } else {
    send_plaintext(ContentType::kAlert, alert);
  }
  closed_ = true;
}

TlsResult<ClientConnection> ClientConnection::start(ClientConfig config) {
  auto state = std::make_unique<State>(std::move(config));
  if (auto begun = state->begin(); !begun) return std::unexpected(std::move(begun.error()));
  return ClientConnection(std::move(state));
}

ClientConnection::ClientConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientConnection::ClientConnection(ClientConnection&&) noexcept = default;
ClientConnection& ClientConnection::operator=(ClientConnection&&) noexcept = default;
ClientConnection::~ClientConnection() = default;

TlsResult<void> ClientConnection::receive(std::span<const std::uint8_t> bytes) { return state_->receive(bytes); }
TlsResult<void> ClientConnection::send(std::span<const std::uint8_t> data) { return state_->send(data); }
void ClientConnection::close() { state_->close(); }

std::vector<std::uint8_t> ClientConnection::take_output() { return std::exchange(state_->output_, {}); }
std::vector<std::uint8_t> ClientConnection::take_received() { return std::exchange(state_->received_, {}); }

bool ClientConnection::has_received() const { return !state_->received_.empty(); }

bool ClientConnection::handshake_complete() const { return state_->phase_ == State::Phase::kConnected; }
bool ClientConnection::peer_closed() const { return state_->peer_closed_; }
const std::optional<std::string>& ClientConnection::alpn() const { return state_->alpn_; }

std::optional<std::string> ClientConnection::cipher_suite() const {
  if (!state_->suite_) return std::nullopt;
  return std::string(state_->suite_->name);
}

}  // namespace kelvo::platform::tls
