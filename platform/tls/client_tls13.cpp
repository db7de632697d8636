// The TLS 1.3 handshake (RFC 8446) from the ServerHello on, and what comes
// after it.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "crypto/bindings/tls/tls_hmac.hpp"
#include "platform/tls/client_auth.hpp"
#include "platform/tls/client_state.hpp"
#include "platform/tls/names.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

// Runs for both a plain ServerHello and a HelloRetryRequest, before either handler changes any
// state, so a refused hello leaves the transcript and key shares as they were.
TlsResult<void> ClientConnection::State::check_tls13_hello(const ServerHello& hello) {
  if (auto checked = check_hello_common(hello); !checked) return checked;
  // The comparison is exact: an empty id must come back empty, and a non-empty one byte for byte.
  if (hello.session_id != hello_.session_id) {
    return refuse(Alert::kIllegalParameter, "server did not echo the session id");
  }
  if (hello.has_tls12_extensions()) {
    return refuse(Alert::kUnsupportedExtension, "TLS 1.3 ServerHello with a TLS 1.2 extension");
  }
  return {};
}

TlsResult<void> ClientConnection::State::on_tls13_server_hello(const ServerHello& hello,
                                                               std::span<const std::uint8_t> message) {
  if (auto checked = check_tls13_hello(hello); !checked) return checked;
  transcript_.drop_messages();  // kept for a TLS 1.2 CertificateVerify only
  if (!hello.key_share) return refuse(Alert::kMissingExtension, "ServerHello without a key share");
  // Only a group whose private half is still held can be completed. A server that wants another
  // offered group has to ask through a HelloRetryRequest first.
  const auto exchange = std::ranges::find_if(
      key_exchanges_, [&](const auto& candidate) { return candidate->group() == hello.key_share->group; });
  if (exchange == key_exchanges_.end()) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("server's key share is for group {:#06x}, not one we sent", hello.key_share->group));
  }
  auto shared = (*exchange)->complete(hello.key_share->key_exchange);
  // Drops every private key, used or not, whether or not the agreement worked. `exchange` is
  // invalid from here on, so only `shared` may be read.
  key_exchanges_.clear();
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The handshake secrets cover ClientHello through ServerHello, so the message must be in the
  // transcript before traffic_secrets is called below.
  transcript_.add(message);
  schedule_.emplace(*suite_->hash);
  schedule_->add_shared_secret(shared->bytes());
  // Asked before each change of the read key, here, in on_finished and in on_post_handshake. A
  // refusal returns while the old protection is still installed.
  if (auto ready = keys_may_change(); !ready) return ready;
  handshake_secrets_ = schedule_->traffic_secrets(transcript_.current().bytes());
  log_secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", handshake_secrets_->client.bytes());
  log_secret("SERVER_HANDSHAKE_TRAFFIC_SECRET", handshake_secrets_->server.bytes());
  // The client opens with the server's secret and seals with its own. Both objects are built and
  // checked before either is installed, so a failure never leaves one direction switched and the
  // other not.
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
  // One retry is the limit, so a server cannot keep the client sending hellos for ever.
  if (retried_) return refuse(Alert::kUnexpectedMessage, "second HelloRetryRequest");
  if (auto checked = check_tls13_hello(hello); !checked) return checked;
  if (!hello.selected_group) return refuse(Alert::kIllegalParameter, "HelloRetryRequest without a group");
  const auto group = *hello.selected_group;
  // The requested group must be one offered but not yet shared. With X25519MLKEM768 and X25519
  // offered and a share sent for X25519 alone, a request for X25519 is refused below and one for
  // X25519MLKEM768 goes on.
  if (std::ranges::find(groups_, group) == groups_.end()) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("HelloRetryRequest asks for group {:#06x}, not offered", group));
  }
  if (std::ranges::any_of(key_exchanges_, [&](const auto& exchange) { return exchange->group() == group; })) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("HelloRetryRequest asks for group {:#06x}, already shared", group));
  }
  retried_ = true;
  // RFC 8446 has a hash of the first ClientHello stand in for it after a retry. This must come
  // before the HelloRetryRequest is added, or that message would be folded into the hash too.
  transcript_.replace_with_message_hash();
  transcript_.add(message);
  key_exchanges_.clear();
  // The second hello carries one share, for the requested group. The other fields of hello_, the
  // session id among them, go out again unchanged, apart from the cookie set below.
  hello_.key_shares.clear();
  if (auto added = add_key_share(group); !added) return added;
  hello_.cookie = hello.cookie;
  const auto encoded = encode(hello_);
  // The transcript and the wire get the same encoded bytes; any difference would make the two
  // sides' hashes disagree.
  transcript_.add(encoded);
  send_plaintext(ContentType::kChangeCipherSpec, std::array<std::uint8_t, 1>{1});
  send_plaintext(ContentType::kHandshake, encoded);
  // phase_ is left alone, as the next message expected is again a ServerHello, now answered with
  // the one new key share.
  return {};
}

TlsResult<void> ClientConnection::State::on_encrypted_extensions(std::span<const std::uint8_t> message) {
  auto extensions = decode_encrypted_extensions(message);
  if (!extensions) return std::unexpected(std::move(extensions.error()));
  if (auto accepted = accept_alpn(extensions->alpn); !accepted) return accepted;
  // Handlers add a message only after accepting it. For CertificateVerify and Finished the order
  // also matters to the check itself, since each covers the transcript up to but not including
  // itself.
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
  // If client_scheme_ is left unset, for want of an identity or of a fitting scheme,
  // send_client_certificate answers with an empty certificate.
  if (config_.identity) {
    client_scheme_ = choose_client_scheme(*config_.identity->key, request->signature_schemes, true);
  }
  // Kept until on_finished, where its presence decides whether the client sends a certificate at
  // all.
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
  // The chain shows whose key this is, not that the peer holds it. on_certificate_verify proves
  // that by checking a signature with the key stored here.
  server_public_key_ = std::move(*public_key);
  transcript_.add(message);
  phase_ = Phase::kWaitCertificateVerify;
  return {};
}

TlsResult<void> ClientConnection::State::on_certificate_verify(std::span<const std::uint8_t> message) {
  auto verify = decode_certificate_verify(message);
  if (!verify) return std::unexpected(std::move(verify.error()));
  // Being in schemes_ is not enough, because TLS 1.3 does not allow PKCS #1 v1.5 signatures in
  // CertificateVerify. Thus 0x0401, rsa_pkcs1_sha256, is refused even when offered.
  if (std::ranges::find(schemes_, verify->scheme) == schemes_.end() || is_pkcs1_scheme(verify->scheme)) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("CertificateVerify by scheme {:#06x}, not offered", verify->scheme));
  }
  // The transcript ends with the server's Certificate at this point, which is what the signature
  // covers.
  const auto content = server_signed_content(transcript_.current().bytes());
  if (!config_.provider->verify_signature(verify->scheme, server_public_key_, content, verify->signature)) {
    return refuse(Alert::kDecryptError, "server's CertificateVerify signature is not valid");
  }
  transcript_.add(message);
  phase_ = Phase::kWaitFinished;
  return {};
}

TlsResult<void> ClientConnection::State::on_finished(std::span<const std::uint8_t> message) {
  const auto& hash = *suite_->hash;
  // The MAC key comes from the server's handshake secret, and the hash covers everything before
  // this Finished.
  const auto expected = bindings::tls_hmac::sign(hash, finished_key(hash, handshake_secrets_->server).bytes(),
                                                 transcript_.current().bytes());
  // The comparison takes constant time so that its duration does not show how many bytes matched.
  if (!bindings::tls_hmac::constant_time_equal(message_body(message), expected.bytes())) {
    return refuse(Alert::kDecryptError, "server's Finished does not match the handshake");
  }
  if (auto ready = keys_may_change(); !ready) return ready;
  transcript_.add(message);
  // The application secrets stop at the server's Finished. The hash is taken now because
  // send_client_certificate may add more messages.
  const auto through_server_finished = transcript_.current();
  // Moves the schedule on to the master secret, so the same traffic_secrets call now uses the
  // application labels.
  schedule_->add_zero_secret();
  application_secrets_ = schedule_->traffic_secrets(through_server_finished.bytes());
  log_secret("CLIENT_TRAFFIC_SECRET_0", application_secrets_->client.bytes());
  log_secret("SERVER_TRAFFIC_SECRET_0", application_secrets_->server.bytes());
  auto read = RecordProtection::create(*suite_, application_secrets_->server, RecordProtection::Direction::kOpen);
  if (!read) return std::unexpected(std::move(read.error()));
  // Only reading switches here. write_ keeps the handshake keys until the client's last flight has
  // been sent.
  read_ = std::move(*read);
  if (certificate_request_) {
    if (auto sent = send_client_certificate(); !sent) return sent;
  }
  // Computed after any client certificate messages, since the client's Finished covers those as
  // well.
  const auto verify_data = bindings::tls_hmac::sign(hash, finished_key(hash, handshake_secrets_->client).bytes(),
                                                    transcript_.current().bytes());
  if (auto sent = send_handshake(encode_finished(verify_data.bytes())); !sent) return sent;
  // Installed only after the Finished went out, because the server still expects that message
  // under the handshake key.
  auto write = RecordProtection::create(*suite_, application_secrets_->client, RecordProtection::Direction::kSeal);
  if (!write) return std::unexpected(std::move(write.error()));
  write_ = std::move(*write);
  // Both Finished keys have been derived by now. Later key updates need application_secrets_
  // alone.
  handshake_secrets_.reset();
  schedule_.reset();
  phase_ = Phase::kConnected;
  return {};
}

TlsResult<void> ClientConnection::State::update_write_key() {
  // The KeyUpdate itself goes out under the old key and tells the server to change its read key
  // afterwards. It passes false, asking for no update in return, so the two sides do not answer
  // each other endlessly.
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
      // Each direction steps on its own: three KeyUpdates from the server advance its secret three
      // times, while the client's advances only when update_write_key runs.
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

// Our certificate and its CertificateVerify when our key fits the request;
// otherwise an empty certificate, and the server decides.
TlsResult<void> ClientConnection::State::send_client_certificate() {
  const auto& context = certificate_request_->request_context;
  if (!client_scheme_) {
    const auto empty = encode_certificate({context, {}});
    // Messages enter the transcript as they are sent, so that the CertificateVerify covers the
    // Certificate and the Finished covers both. An empty certificate has no key to prove, so no
    // CertificateVerify follows it.
    transcript_.add(empty);
    return send_handshake(empty);
  }
  const auto certificate = encode_certificate({context, config_.identity->chain});
  transcript_.add(certificate);
  if (auto sent = send_handshake(certificate); !sent) return sent;
  // Signs the transcript through the client's own Certificate, which is why that message had to be
  // added first.
  auto signature =
      sign_handshake(*config_.identity->key, *client_scheme_, client_signed_content(transcript_.current().bytes()));
  if (!signature) return std::unexpected(std::move(signature.error()));
  const auto verify = encode_certificate_verify({*client_scheme_, std::move(*signature)});
  transcript_.add(verify);
  return send_handshake(verify);
}

}  // namespace kelvo::platform::tls
