/*
 * Plays the server's side of a handshake in memory. receive() splits the client's bytes into
 * records, opens them once there are read keys, joins handshake messages and dispatches them by
 * type; replies gather in out_ until it returns them. The handlers share one transcript, and the
 * order of work around it is fixed: a hash is taken after the messages it covers are added and
 * before the next one is. read_ and write_ are replaced at each key change, so records must be
 * sealed before the switch that follows them. The methods that seal records need write_, which the
 * handshake sets.
 */
#include "platform/tls/testing/scripted_server.hpp"

#include <algorithm>

#include "crypto/bindings/tls/tls_hmac.hpp"
#include "platform/tls/messages_tls12.hpp"
#include "platform/tls/testing/server_messages.hpp"

namespace kelvo::platform::tls::testing {

namespace bindings = crypto::bindings;

Bytes ScriptedServer::plaintext_record(ContentType type, std::span<const std::uint8_t> fragment) {
  Bytes out;
  append_record(out, type, fragment);
  return out;
}

Bytes ScriptedServer::receive(std::span<const std::uint8_t> bytes) {
  reader_.feed(bytes);
  for (;;) {
    auto record = reader_.next();
    // A record error and the lack of a complete record both end the loop; neither produces an
    // alert.
    if (!record || !record->has_value()) break;
    if ((*record)->type == ContentType::kChangeCipherSpec) {
      // TLS 1.2: the client's records are protected from here on.
      if (pending_read_) read_ = *std::exchange(pending_read_, std::nullopt);
      continue;
    }
    const bool tls12 = suite_ && suite_->is_tls12();
    // TLS 1.3 gives protected records the outer type application_data, so other types are read as
    // plaintext even when keys exist. TLS 1.2 keeps the real type visible, so there the keys alone
    // decide.
    if (read_ && (tls12 || (*record)->type == ContentType::kApplicationData)) {
      auto opened = read_->open(**record);
      if (!opened) break;
      handle(opened->first, opened->second);
    } else {
      handle((*record)->type, (*record)->fragment);
    }
  }
  return std::exchange(out_, {});
}

void ScriptedServer::handle(ContentType type, std::span<const std::uint8_t> content) {
  if (type == ContentType::kAlert && content.size() == 2) {
    // An alert is a level and a description; {2, 40} is recorded as 40, handshake_failure.
    alerts_.push_back(static_cast<Alert>(content[1]));
    return;
  }
  if (type == ContentType::kApplicationData) {
    received_.insert(received_.end(), content.begin(), content.end());
    return;
  }
  if (type != ContentType::kHandshake) return;
  // A message may span several records or share one with others, so it is handled only once the
  // joiner has it whole.
  joiner_.feed(content);
  for (;;) {
    auto message = joiner_.next();
    if (!message || !message->has_value()) return;
    const auto& bytes = **message;
    switch (message_type(bytes)) {
      case HandshakeType::kClientHello:
        on_client_hello(bytes);
        break;
      case HandshakeType::kCertificate:
        on_client_certificate(bytes);
        break;
      case HandshakeType::kClientKeyExchange:
        on_client_key_exchange(bytes);
        break;
      case HandshakeType::kCertificateVerify:
        // Only the scheme is kept and the signature is not checked. The message still enters the
        // transcript, since the client's Finished covers it.
        if (const auto verify = decode_certificate_verify(bytes)) client_verify_scheme_ = verify->scheme;
        transcript_.add(bytes);
        break;
      case HandshakeType::kFinished:
        if (suite_->is_tls12()) {
          on_tls12_client_finished(bytes);
        } else {
          on_client_finished(bytes);
        }
        break;
      case HandshakeType::kKeyUpdate:
        ++client_key_updates_;
        // Each secret derives from the one before, so both sides must step exactly once per
        // KeyUpdate. The client's next record already uses the new key. No KeyUpdate is sent in
        // answer.
        application_->client = next_traffic_secret(*suite_->hash, application_->client);
        read_ = *RecordProtection::create(*suite_, application_->client, RecordProtection::Direction::kOpen);
        break;
      default:
        break;
    }
  }
}

void ScriptedServer::on_client_hello(std::span<const std::uint8_t> message) {
  auto hello = decode_client_hello(message);
  if (!hello) return;
  client_hellos_.push_back(*hello);
  suite_ = find_suite(script_.suite);
  if (suite_ && suite_->is_tls12()) return on_tls12_client_hello(*hello, message);
  // Only the first hello selects the hash; a second one after a retry continues the same
  // transcript.
  if (client_hellos_.size() == 1) transcript_.select_hash(*(suite_ ? suite_ : &kTls13Aes128GcmSha256)->hash);
  transcript_.add(message);
  ServerHello reply;
  reply.session_id = script_.echo_session_id ? hello->session_id : Bytes(32, 0xee);
  reply.cipher_suite = script_.suite;
  reply.version = kTls13Version;
  Bytes flight;
  // With retries = 1, the first hello gets a HelloRetryRequest and the second, at 1 < 1, falls
  // through to the ServerHello.
  if (retries_sent_ < script_.retries) {
    ++retries_sent_;
    reply.retry_request = true;
    reply.selected_group = script_.retry_group;
    reply.cookie = Bytes{'c', 'o', 'o', 'k', 'i', 'e'};
    // RFC 8446 puts a hash of the first ClientHello in its place after a retry. This happens once;
    // a scripted second retry only appends.
    if (retries_sent_ == 1) transcript_.replace_with_message_hash();
    const auto encoded = encode_server_hello(reply);
    transcript_.add(encoded);
    append_record(flight, ContentType::kHandshake, encoded);
    out_.insert(out_.end(), flight.begin(), flight.end());
    return;
  }
  // Without a scripted group, the hello must carry at least one key share.
  const std::uint16_t group = script_.share_group.value_or(hello->key_shares.front().group);
  const Bytes server_share = fake_share();
  const auto client_share = std::ranges::find_if(hello->key_shares, [&](const auto& s) { return s.group == group; });
  // If the client sent no share for the group, 32 filler bytes take its place, so the server can
  // still answer with a group that was not offered.
  const Bytes shared = fake_shared_secret(
      client_share == hello->key_shares.end() ? Bytes(32) : client_share->key_exchange, server_share);
  reply.key_share = KeyShareEntry{group, server_share};
  const auto server_hello = encode_server_hello(reply);
  transcript_.add(server_hello);
  append_record(flight, ContentType::kHandshake, server_hello);
  append_record(flight, ContentType::kChangeCipherSpec, Bytes{1});

  const auto& suite = *suite_;
  schedule_.emplace(*suite.hash);
  schedule_->add_shared_secret(shared);
  // The handshake secrets cover ClientHello to ServerHello, so they are derived before any later
  // message is added.
  handshake_ = schedule_->traffic_secrets(transcript_.current().bytes());
  write_ = *RecordProtection::create(suite, handshake_->server, RecordProtection::Direction::kSeal);
  read_ = *RecordProtection::create(suite, handshake_->client, RecordProtection::Direction::kOpen);

  Bytes messages;
  // Adds to the transcript and the flight together, so that each hash below covers just the
  // messages before it.
  const auto add = [&](const Bytes& encoded) {
    transcript_.add(encoded);
    messages.insert(messages.end(), encoded.begin(), encoded.end());
  };
  add(encode_encrypted_extensions(script_.alpn, script_.encrypted_extensions_extra));
  if (script_.request_certificate) add(encode_certificate_request({}, script_.requested_schemes));
  add(encode_certificate({{}, {script_.certificate}}));
  // The signature covers the transcript up to Certificate, so it is made before CertificateVerify
  // is added.
  auto signature = fake_signature(script_.certificate, server_signed_content(transcript_.current().bytes()));
  // Flipping one bit keeps the length, so the message still parses and only the check of its value
  // can fail.
  if (script_.break_signature) signature.front() ^= 1;
  add(encode_certificate_verify({script_.signature_scheme, signature}));
  const auto finished = bindings::tls_hmac::sign(*suite.hash, finished_key(*suite.hash, handshake_->server).bytes(),
                                                 transcript_.current().bytes());
  Bytes verify_data(finished.bytes().begin(), finished.bytes().end());
  if (script_.break_finished) verify_data.front() ^= 1;
  add(encode_finished(verify_data));
  // Sealed under the handshake keys, so this must come before write_ is replaced below.
  seal_handshake(messages, flight);

  schedule_->add_zero_secret();
  // The application secrets cover the transcript up to the server's Finished. read_ keeps the
  // handshake key, under which the client's own Finished arrives.
  application_ = schedule_->traffic_secrets(transcript_.current().bytes());
  write_ = *RecordProtection::create(suite, application_->server, RecordProtection::Direction::kSeal);
  if (script_.tamper) script_.tamper(flight);
  out_.insert(out_.end(), flight.begin(), flight.end());
}

void ScriptedServer::on_client_certificate(std::span<const std::uint8_t> message) {
  // A TLS 1.3 Certificate has a request context and extensions per entry that TLS 1.2 lacks, hence
  // two decoders. A message that fails to decode leaves the chain as it was but is still added to
  // the transcript.
  if (suite_->is_tls12()) {
    if (auto chain = decode_certificate_tls12(message)) client_chain_ = std::move(*chain);
  } else if (auto certificate = decode_certificate(message)) {
    client_chain_ = std::move(certificate->chain);
  }
  transcript_.add(message);
}

void ScriptedServer::on_client_finished(std::span<const std::uint8_t> message) {
  const auto& hash = *suite_->hash;
  // The expected value is computed over the transcript without this message, which is not added.
  const auto expected =
      bindings::tls_hmac::sign(hash, finished_key(hash, handshake_->client).bytes(), transcript_.current().bytes());
  client_finished_verified_ = bindings::tls_hmac::constant_time_equal(message_body(message), expected.bytes());
  // The result is only recorded; the read key changes even when the check fails.
  read_ = *RecordProtection::create(*suite_, application_->client, RecordProtection::Direction::kOpen);
}

void ScriptedServer::seal_handshake(std::span<const std::uint8_t> messages, Bytes& out) {
  // With fragment_len 100, 250 bytes go out as records of 100, 100 and 50. It must be above zero,
  // or the loop would not advance.
  while (!messages.empty()) {
    const auto piece = messages.first(std::min(messages.size(), script_.fragment_len));
    static_cast<void>(write_->seal(ContentType::kHandshake, piece, out));
    messages = messages.subspan(piece.size());
  }
}

Bytes ScriptedServer::application_data(std::span<const std::uint8_t> data) {
  Bytes out;
  static_cast<void>(write_->seal(ContentType::kApplicationData, data, out));
  return out;
}

Bytes ScriptedServer::handshake_message(std::span<const std::uint8_t> message) {
  Bytes out;
  seal_handshake(message, out);
  return out;
}

// HelloRequest is type 0 with a three-byte length of 0 and no body.
Bytes ScriptedServer::hello_request() { return handshake_message(Bytes{0, 0, 0, 0}); }

Bytes ScriptedServer::key_update(bool update_requested) {
  // The KeyUpdate itself goes out under the old key; only records after it use the new one.
  Bytes out = handshake_message(encode_key_update(update_requested));
  application_->server = next_traffic_secret(*suite_->hash, application_->server);
  write_ = *RecordProtection::create(*suite_, application_->server, RecordProtection::Direction::kSeal);
  return out;
}

}  // namespace kelvo::platform::tls::testing

namespace kelvo::platform::tls::testing {

Bytes ScriptedServer::alert(Alert alert) {
  Bytes out;
  // The first byte is the level: warning (1) for close_notify and fatal (2) for the others, so
  // close_notify becomes {1, 0}.
  const Bytes body = {static_cast<std::uint8_t>(alert == Alert::kCloseNotify ? 1 : 2),
                      static_cast<std::uint8_t>(alert)};
  static_cast<void>(write_->seal(ContentType::kAlert, body, out));
  return out;
}

}  // namespace kelvo::platform::tls::testing
