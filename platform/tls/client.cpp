// What both versions share: the offer, records, alerts, the ServerHello
// that picks the version, application data and closing.
#include "platform/tls/client.hpp"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/client_state.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/names.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls {

namespace {

// How many records one AES-GCM key seals before we move to the next key
// (RFC 8446, section 5.5, keeps the limit a little above this).
constexpr std::uint64_t kAesGcmRecordsPerKey = std::uint64_t{1} << 24;
// Groups after the second are offered by code only. A server that wants one of those has to ask
// for its share with a HelloRetryRequest, which costs a round trip.
constexpr std::size_t kKeySharesOffered = 2;

// The buffer has the 16 bytes an IPv6 address needs; an IPv4 one fills 4 of them. The parsed
// address itself isn't used.
bool is_ip_literal(const std::string& name) {
  std::array<std::uint8_t, 16> address{};
  return inet_pton(AF_INET, name.c_str(), address.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address.data()) == 1;
}

}  // namespace

std::string message_name(HandshakeType type) {
  switch (type) {
    case HandshakeType::kHelloRequest:
      return "HelloRequest";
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
    case HandshakeType::kServerKeyExchange:
      return "ServerKeyExchange";
    case HandshakeType::kCertificateRequest:
      return "CertificateRequest";
    case HandshakeType::kServerHelloDone:
      return "ServerHelloDone";
    case HandshakeType::kCertificateVerify:
      return "CertificateVerify";
    case HandshakeType::kClientKeyExchange:
      return "ClientKeyExchange";
    case HandshakeType::kFinished:
      return "Finished";
    case HandshakeType::kKeyUpdate:
      return "KeyUpdate";
    case HandshakeType::kMessageHash:
      return "message_hash";
  }
  // The type comes from the peer, so it may be a value with no enumerator; 99 gives "handshake
  // message 99".
  return fmt::format("handshake message {}", static_cast<int>(type));
}

namespace {

// Compares with ==, which for the suite pointers means identity; that works because the lookups
// return the addresses of global constants.
template <class T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::ranges::find(values, value) != values.end();
}

// The configured names the provider has, in the configured order; all of
// the provider's when none are configured.
std::vector<std::string> offered(const std::vector<std::string>& configured, const std::vector<std::string>& provided) {
  // With {c, a, x} configured and {a, b, c} provided the result is {c, a}. If no configured name
  // is provided the result is empty, and begin() refuses to start.
  if (configured.empty()) return provided;
  std::vector<std::string> kept;
  for (const auto& name : configured) {
    if (contains(provided, name)) kept.push_back(name);
  }
  return kept;
}

}  // namespace

// Builds the ClientHello from what the configuration and the provider have in common and queues it
// in output_. The suites come first, because the versions they leave on offer decide which groups,
// signature schemes and key shares make sense.
TlsResult<void> ClientConnection::State::begin() {
  if (!config_.provider || !config_.verifier) return refuse(Alert::kInternalError, "TLS client without a provider");
  const auto& provided = config_.provider->algorithms();
  const auto& wanted = config_.algorithms;
  for (const auto& name : offered(wanted.cipher_suites, provided.cipher_suites)) {
    // A name this code has no suite for is dropped without an error, as are unknown groups and
    // schemes below.
    if (const CipherSuite* suite = find_suite(name)) suites_.push_back(suite);
  }
  // These read suites_, so they must come after the loop that fills it.
  const bool tls13 = offers(kTls13Version);
  const bool tls12 = offers(kTls12Version);
  for (const auto& name : offered(wanted.key_exchange_groups, provided.key_exchange_groups)) {
    const auto code = group_code(name);
    // X25519MLKEM768 is defined for TLS 1.3 only, so an offer of TLS 1.2 alone leaves it out.
    if (code && (tls13 || *code != group::kX25519MlKem768)) groups_.push_back(*code);
  }
  for (const auto& name : offered(wanted.signature_algorithms, provided.signature_algorithms)) {
    const auto code = signature_scheme_code(name);
    // TLS 1.3 doesn't let PKCS #1 v1.5 schemes sign the handshake, so they are offered only when
    // TLS 1.2 is.
    if (code && (tls12 || !is_pkcs1_scheme(*code))) schemes_.push_back(*code);
  }
  // Caught here because the server could only reject an offer with one of these lists empty.
  if (suites_.empty() || groups_.empty() || schemes_.empty()) {
    return refuse(Alert::kInternalError, "the TLS configuration leaves no suite, group or signature scheme");
  }
  if (auto random = config_.provider->fill_random(hello_.random); !random) return random;
  // TLS 1.3 has no use for a session id of its own; a non-empty one makes the handshake look like
  // a TLS 1.2 resumption to middleboxes.
  hello_.session_id.resize(32);
  if (auto random = config_.provider->fill_random(hello_.session_id); !random) return random;
  hello_.versions.clear();
  // The order states the preference, so TLS 1.3 goes first.
  if (tls13) hello_.versions.push_back(kTls13Version);
  if (tls12) hello_.versions.push_back(kTls12Version);
  for (const auto* suite : suites_) hello_.cipher_suites.push_back(suite->code);
  // The server_name extension carries DNS names only, so for an address it is left out.
  if (!is_ip_literal(config_.server_name)) hello_.server_name = config_.server_name;
  hello_.groups = groups_;
  hello_.signature_schemes = schemes_;
  hello_.alpn = config_.alpn;
  // Shares go to the first groups in order of preference: with three groups the first two get one,
  // with a single group just that one. TLS 1.2 has no key shares, so without TLS 1.3 the loop
  // doesn't run.
  for (std::size_t i = 0; tls13 && i < std::min(kKeySharesOffered, groups_.size()); ++i) {
    if (auto added = add_key_share(groups_[i]); !added) return added;
  }
  // A TLS 1.2 CertificateVerify signs the messages themselves, by a hash
  // known only once the server asks.
  if (tls12 && config_.identity) transcript_.keep_messages();
  // The transcript must hold the very bytes that are sent, since both sides hash them, so the
  // message is encoded once and used for both.
  const auto encoded = encode(hello_);
  transcript_.add(encoded);
  send_plaintext(ContentType::kHandshake, encoded);
  return {};
}

// A version counts as offered when at least one suite of it is left in suites_, whatever the
// configuration named.
bool ClientConnection::State::offers(std::uint16_t version) const {
  return std::ranges::any_of(suites_, [&](const CipherSuite* suite) { return suite->version == version; });
}

// The public share goes into the hello, while the exchange with its private part is kept in
// key_exchanges_ until the server's share arrives.
TlsResult<void> ClientConnection::State::add_key_share(std::uint16_t group) {
  auto exchange = config_.provider->start_key_exchange(group);
  if (!exchange) return std::unexpected(exchange.error());
  const auto share = (*exchange)->public_share();
  hello_.key_shares.push_back({group, {share.begin(), share.end()}});
  key_exchanges_.push_back(std::move(*exchange));
  return {};
}

// Splits the bytes into records of at most kMaxPlaintextLen: with TLS's limit of 16384, 20000
// bytes become records of 16384 and 3616. An empty fragment sends nothing.
void ClientConnection::State::send_plaintext(ContentType type, std::span<const std::uint8_t> fragment) {
  while (!fragment.empty()) {
    const auto piece = fragment.first(std::min(fragment.size(), kMaxPlaintextLen));
    append_record(output_, type, piece);
    fragment = fragment.subspan(piece.size());
  }
}

// Splits as send_plaintext does, but seals each piece, so write_ must already be set. If sealing
// fails partway, the pieces sealed before it stay in output_.
TlsResult<void> ClientConnection::State::send_handshake(std::span<const std::uint8_t> message) {
  while (!message.empty()) {
    const auto piece = message.first(std::min(message.size(), kMaxPlaintextLen));
    if (auto sealed = write_->seal(ContentType::kHandshake, piece, output_); !sealed) return sealed;
    message = message.subspan(piece.size());
  }
  return {};
}

void ClientConnection::State::log_secret(std::string_view label, std::span<const std::uint8_t> secret) const {
  // The ClientHello's random is what a reader of the key log uses to match a secret to its
  // connection, so it has to stay the same for the whole handshake.
  if (config_.key_log) config_.key_log->log(label, hello_.random, secret);
}

// Ends the connection for good: queues an alert where one is due, keeps the error for later calls
// and hands it back. The caller still has to send output_ for the peer to see the alert.
TlsResult<void> ClientConnection::State::fail(TlsError error) {
  // An alert from the peer gets none in return, a second failure doesn't send a second one, and
  // after close() our close_notify stays the last thing sent.
  if (!error.from_peer() && phase_ != Phase::kFailed && !closed_) {
    // The first byte is the level, 2 for fatal.
    const std::array<std::uint8_t, 2> alert = {2, static_cast<std::uint8_t>(error.alert())};
    if (write_) {
      // A failure to seal is ignored, since the connection is failing already and the first error
      // is the one to report.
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

// Takes bytes in whatever pieces the network delivers; the reader keeps an incomplete record until
// more arrive. After a failure each call returns the same error and reads nothing.
TlsResult<void> ClientConnection::State::receive(std::span<const std::uint8_t> bytes) {
  if (failure_) return std::unexpected(*failure_);
  reader_.feed(bytes);
  // Once the peer has closed, records after its close_notify aren't looked at.
  while (!peer_closed_) {
    auto record = reader_.next();
    if (!record) return fail(std::move(record.error()));
    // No value means the next record isn't complete yet, which isn't an error.
    if (!record->has_value()) break;
    if (auto handled = handle_record(**record); !handled) return fail(std::move(handled.error()));
  }
  return {};
}

TlsResult<void> ClientConnection::State::handle_record(const Record& record) {
  // This comes before the check of read_, because in TLS 1.3 the record arrives unprotected even
  // after read keys are in place, and open() would be given something that was never sealed.
  if (record.type == ContentType::kChangeCipherSpec) {
    if (is_tls12()) return on_tls12_change_cipher_spec(record.fragment);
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
  // Only unprotected records are measured here, as protected ones leave through open() above.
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
      // An empty handshake record carries no part of a message, so it is refused and not passed
      // over.
      if (content.empty()) return refuse(Alert::kUnexpectedMessage, "empty handshake record");
      joiner_.feed(content);
      // One record may hold several messages and one message may span records, so messages are
      // handled until the joiner has no whole one left. Each may change the phase that the next is
      // judged by: EncryptedExtensions and Certificate in one record pass in turn.
      for (;;) {
        auto message = joiner_.next();
        if (!message) return std::unexpected(std::move(message.error()));
        if (!message->has_value()) return {};
        if (auto handled = handle_message(**message); !handled) return handled;
      }
    case ContentType::kApplicationData:
      if (phase_ != Phase::kConnected) return refuse(Alert::kUnexpectedMessage, "application data in the handshake");
      // Collects here until take_received() empties it.
      received_.insert(received_.end(), content.begin(), content.end());
      return {};
    // The unprotected kind was dealt with in handle_record, so this type can only have come out of
    // a sealed record.
    case ContentType::kChangeCipherSpec:
      break;
  }
  return refuse(Alert::kUnexpectedMessage, "protected change_cipher_spec");
}

TlsResult<void> ClientConnection::State::handle_alert(std::span<const std::uint8_t> content) {
  if (content.size() != 2) return refuse(Alert::kDecodeError, "malformed alert");
  // The level in content[0] is ignored: apart from the two cases below, any alert ends the
  // connection, even one marked as a warning.
  const auto alert = static_cast<Alert>(content[1]);
  // user_canceled only announces that a close follows, so the connection waits for that one.
  if (alert == Alert::kUserCanceled) return {};
  // During the handshake a close_notify falls through to the error, because the handshake can't
  // finish after it.
  if (alert == Alert::kCloseNotify && phase_ == Phase::kConnected) {
    peer_closed_ = true;
    return {};
  }
  return std::unexpected(TlsError::from_peer(alert));
}

// Checks each message against the current phase, so a message out of order is refused before it is
// decoded. The first switch has the phases of TLS 1.3 and those both versions share; the second
// has those of TLS 1.2 alone.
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
      // The request is optional: if the server sends a Certificate at once, the next case takes it
      // in this phase too.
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
      return is_tls12() ? on_tls12_post_handshake(message) : on_post_handshake(message);
    case Phase::kFailed:
      return unexpected();
    // The phases left over belong to the TLS 1.2 handshake and go on to the second switch.
    default:
      break;
  }
  // TLS 1.2 handshake; a HelloRequest in it goes unanswered (RFC 5246,
  // section 7.4.1.1).
  if (type == HandshakeType::kHelloRequest && message_body(message).empty()) return {};
  switch (phase_) {
    case Phase::kWaitServerCertificate:
      if (type != HandshakeType::kCertificate) return unexpected();
      return on_tls12_certificate(message);
    case Phase::kWaitServerKeyExchange:
      if (type != HandshakeType::kServerKeyExchange) return unexpected();
      return on_server_key_exchange(message);
    case Phase::kWaitCertificateRequestOrDone:
      // Optional here as well; without it the message has to be the ServerHelloDone.
      if (type == HandshakeType::kCertificateRequest) return on_tls12_certificate_request(message);
      [[fallthrough]];
    case Phase::kWaitServerHelloDone:
      if (type != HandshakeType::kServerHelloDone) return unexpected();
      return on_server_hello_done(message);
    case Phase::kWaitServerFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      return on_tls12_finished(message);
    default:
      return unexpected();
  }
}

// Checks the suite a hello picks and, on the first call, records it and fixes the transcript's
// hash. It can run twice in one connection, for a HelloRetryRequest and for the ServerHello after
// it.
TlsResult<void> ClientConnection::State::check_hello_common(const ServerHello& hello) {
  const auto* suite = find_suite(hello.cipher_suite);
  // The last test ties the suite to the version: hello.version is set only when the hello picks
  // its version the TLS 1.3 way. So 0x1301 without it is refused, and so is 0xc02f with it, even
  // if both suites were offered.
  if (!suite || !contains(suites_, suite) || (suite->version == kTls13Version) != hello.version.has_value()) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("server chose cipher suite {:#06x}, not offered", hello.cipher_suite));
  }
  // After a retry the ServerHello must keep the suite of the retry, because the transcript already
  // hashes with that suite's hash.
  if (suite_ && suite_ != suite) return refuse(Alert::kIllegalParameter, "server changed the cipher suite");
  if (!suite_) {
    suite_ = suite;
    transcript_.select_hash(*suite->hash);
  }
  return {};
}

TlsResult<void> ClientConnection::State::on_server_hello(std::span<const std::uint8_t> message) {
  auto hello = decode_server_hello(message);
  if (!hello) return std::unexpected(std::move(hello.error()));
  // TLS 1.3 names its version in an extension and leaves the old field at 0x0303, so the extension
  // decides when it is present. Without it the old field counts, and a server answering 0x0302 is
  // refused.
  if (hello->version) {
    if (*hello->version != kTls13Version || !offers(kTls13Version)) {
      return refuse(Alert::kIllegalParameter,
                    fmt::format("server chose version {:#06x}, not offered", *hello->version));
    }
    if (hello->retry_request) return on_hello_retry_request(*hello, message);
    return on_tls13_server_hello(*hello, message);
  }
  if (hello->legacy_version != kTls12Version || !offers(kTls12Version)) {
    return refuse(Alert::kProtocolVersion,
                  fmt::format("server chose version {:#06x}, not offered", hello->legacy_version));
  }
  return on_tls12_server_hello(*hello, message);
}

TlsResult<void> ClientConnection::State::accept_alpn(const std::optional<std::string>& alpn) {
  // A server that names no protocol is accepted even if some were offered; alpn_ is then empty,
  // and the caller decides whether that will do.
  if (alpn) {
    if (config_.alpn.empty()) return refuse(Alert::kUnsupportedExtension, "server sent ALPN we did not offer");
    if (!contains(config_.alpn, *alpn)) {
      return refuse(Alert::kIllegalParameter, fmt::format("server chose ALPN \"{}\", not offered", *alpn));
    }
  }
  alpn_ = alpn;
  return {};
}

// To be asked before switching read keys: a message begun under the old keys must not be completed
// by bytes under the new ones.
TlsResult<void> ClientConnection::State::keys_may_change() const {
  if (joiner_.has_partial()) return refuse(Alert::kUnexpectedMessage, "handshake message spans a key change");
  return {};
}

TlsResult<void> ClientConnection::State::send(std::span<const std::uint8_t> data) {
  if (failure_) return std::unexpected(*failure_);
  if (phase_ != Phase::kConnected || closed_) {
    // This is returned without fail(), so calling too early sends no alert and leaves the
    // connection usable.
    return refuse(Alert::kInternalError, "application data before the handshake or after close");
  }
  while (!data.empty()) {
    // Moves to a new key while the old one still has one record left, which the KeyUpdate takes:
    // at sequence 16777215, that record is number 2^24. ChaCha20-Poly1305 needs no such limit, and
    // TLS 1.2 has no KeyUpdate.
    if (!is_tls12() && suite_->aead != AeadCipher::kChaCha20Poly1305 &&
        write_->sequence() + 1 >= kAesGcmRecordsPerKey) {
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

// Queues a close_notify once; further calls do nothing. Only sending stops, so data from the peer
// can still be received.
void ClientConnection::State::close() {
  if (closed_ || phase_ == Phase::kFailed) return;
  // Level 1 is a warning: closing isn't an error.
  const std::array<std::uint8_t, 2> alert = {1, static_cast<std::uint8_t>(Alert::kCloseNotify)};
  if (write_) {
    static_cast<void>(write_->seal(ContentType::kAlert, alert, output_));
  } else {
    send_plaintext(ContentType::kAlert, alert);
  }
  closed_ = true;
}

// On success the ClientHello is already waiting in take_output(), and nothing goes on until the
// caller has sent it.
TlsResult<ClientConnection> ClientConnection::start(ClientConfig config) {
  auto state = std::make_unique<State>(std::move(config));
  if (auto begun = state->begin(); !begun) return std::unexpected(std::move(begun.error()));
  return ClientConnection(std::move(state));
}

// These are defined here and not in the class because a unique_ptr can delete State only where
// that type is complete.
ClientConnection::ClientConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientConnection::ClientConnection(ClientConnection&&) noexcept = default;
ClientConnection& ClientConnection::operator=(ClientConnection&&) noexcept = default;
ClientConnection::~ClientConnection() = default;

TlsResult<void> ClientConnection::receive(std::span<const std::uint8_t> bytes) { return state_->receive(bytes); }
TlsResult<void> ClientConnection::send(std::span<const std::uint8_t> data) { return state_->send(data); }
void ClientConnection::close() { state_->close(); }
// Goes straight to write_, so the write keys must be in place by then.
void ClientConnection::skip_sent_records(std::uint64_t count) { state_->write_->skip_records(count); }

// Hands over what has piled up and leaves the buffer empty, so that no byte is taken twice.
std::vector<std::uint8_t> ClientConnection::take_output() { return std::exchange(state_->output_, {}); }
std::vector<std::uint8_t> ClientConnection::take_received() { return std::exchange(state_->received_, {}); }

bool ClientConnection::has_received() const { return !state_->received_.empty(); }

// Turns false again if the connection fails later, but a close by either side leaves it true.
bool ClientConnection::handshake_complete() const { return state_->phase_ == State::Phase::kConnected; }
bool ClientConnection::peer_closed() const { return state_->peer_closed_; }
const std::optional<std::string>& ClientConnection::alpn() const { return state_->alpn_; }

std::optional<std::string> ClientConnection::cipher_suite() const {
  // Stays empty until a hello from the server has picked a suite.
  if (!state_->suite_) return std::nullopt;
  return std::string(state_->suite_->name);
}

}  // namespace kelvo::platform::tls
