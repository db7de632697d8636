// The TLS 1.2 handshake (RFC 5246) with ECDHE (RFC 8422), AEAD suites only,
// the extended master secret when the server takes it (RFC 7627), and no
// renegotiation (RFC 5746): from the ServerHello on, and what comes after.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "crypto/bindings/tls/tls_hmac.hpp"
#include "platform/tls/client_auth.hpp"
#include "platform/tls/client_state.hpp"
#include "platform/tls/messages_tls12.hpp"
#include "platform/tls/names.hpp"
#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

// The algorithm OID of a DER SubjectPublicKeyInfo.
std::optional<std::span<const std::uint8_t>> key_algorithm(std::span<const std::uint8_t> spki) {
  // One DER element of `tag`: its contents.
  const auto element = [](std::span<const std::uint8_t>& der,
                          std::uint8_t tag) -> std::optional<std::span<const std::uint8_t>> {
    // On success the element is also cut off the front of `der`, which is taken by reference, so a
    // second call would read the element after it.
    if (der.size() < 2 || der[0] != tag) return std::nullopt;
    std::size_t length = der[1];
    std::size_t header = 2;
    // With the high bit set, the low seven bits count the length octets that follow. For 30 82 01
    // 22 that is two octets, so length becomes 0x0122 = 290 and header 4. A count of zero is the
    // indefinite form, which DER forbids, and the cap of three keeps the length below 2^24.
    if (length & 0x80) {
      const std::size_t octets = length & 0x7f;
      if (octets == 0 || octets > 3 || der.size() < 2 + octets) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[2 + i];
      header += octets;
    }
    // The subtraction cannot wrap, because the checks above guarantee that der holds at least
    // `header` bytes.
    if (der.size() - header < length) return std::nullopt;
    const auto contents = der.subspan(header, length);
    der = der.subspan(header + length);
    return contents;
  };
  constexpr std::uint8_t kSequence = 0x30;
  constexpr std::uint8_t kOid = 0x06;
  auto outer = element(spki, kSequence);
  if (!outer) return std::nullopt;
  // Each step goes one level down: the outer sequence starts with the algorithm sequence, and that
  // one starts with the OID. Parameters and key bits are not looked at.
  auto algorithm = element(*outer, kSequence);
  if (!algorithm) return std::nullopt;
  return element(*algorithm, kOid);
}

ServerKeyKind key_kind(std::span<const std::uint8_t> spki) {
  // These arrays hold only an OID's contents, without tag and length, to match what key_algorithm
  // returns.
  static constexpr std::uint8_t kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  static constexpr std::uint8_t kRsaPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
  static constexpr std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  static constexpr std::uint8_t kEd25519[] = {0x2b, 0x65, 0x70};
  const auto oid = key_algorithm(spki);
  // A key that cannot be parsed ends up as kAny, like one of an unknown algorithm. This is no
  // error here; on_tls12_certificate then refuses it for a suite that wants kRsa or kEcdsa.
  if (!oid) return ServerKeyKind::kAny;
  if (std::ranges::equal(*oid, kRsaEncryption) || std::ranges::equal(*oid, kRsaPss)) return ServerKeyKind::kRsa;
  if (std::ranges::equal(*oid, kEcPublicKey) || std::ranges::equal(*oid, kEd25519)) return ServerKeyKind::kEcdsa;
  return ServerKeyKind::kAny;
}

// The key a signature scheme signs with.
ServerKeyKind scheme_kind(std::uint16_t scheme) {
  // The two RSA-PSS ranges are tested apart because the codes between them, 0x0807 and 0x0808,
  // belong to EdDSA.
  if (is_pkcs1_scheme(scheme) || (scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b)) {
    return ServerKeyKind::kRsa;
  }
  // TLS 1.2 reads the low byte as the signature algorithm, with 3 for ECDSA, so 0x0403, 0x0503 and
  // 0x0603 all match. Ed25519 counts as kEcdsa because it is used with the ECDSA suites, in line
  // with key_kind.
  if ((scheme & 0xff) == 0x03 || scheme == 0x0807) return ServerKeyKind::kEcdsa;
  return ServerKeyKind::kAny;
}

bool ends_with(const HelloRandom& random, std::span<const std::uint8_t> tail) {
  // last() requires that the tail be no longer than the random.
  return std::ranges::equal(std::span(random).last(tail.size()), tail);
}

}  // namespace

TlsResult<void> ClientConnection::State::on_tls12_server_hello(const ServerHello& hello,
                                                               std::span<const std::uint8_t> message) {
  // A server that supports TLS 1.3 marks the end of its random when it settles for less. The mark
  // means something only if we offered TLS 1.3; a client that offered just TLS 1.2 must accept it.
  // The random is also part of what the ServerKeyExchange signature covers, so altering it on the
  // way would break that check.
  if (offers(kTls13Version) && (ends_with(hello.random, kDowngradeTls12) || ends_with(hello.random, kDowngradeTls11))) {
    return refuse(Alert::kIllegalParameter, "server's random says the version was downgraded");
  }
  if (auto checked = check_hello_common(hello); !checked) return checked;
  if (hello.key_share || hello.selected_group || hello.cookie) {
    return refuse(Alert::kUnsupportedExtension, "TLS 1.2 ServerHello with a TLS 1.3 extension");
  }
  // On a first handshake there is no earlier Finished data to quote, so the extension must be
  // empty. A server that leaves it out is accepted.
  if (hello.renegotiation_info && !hello.renegotiation_info->empty()) {
    return refuse(Alert::kHandshakeFailure, "server's renegotiation_info is not empty");
  }
  if (auto accepted = accept_alpn(hello.alpn); !accepted) return accepted;
  extended_master_secret_ = hello.extended_master_secret;
  server_random_ = hello.random;
  // These were started for the TLS 1.3 key shares, and on_server_key_exchange makes its own.
  key_exchanges_.clear();
  transcript_.add(message);
  phase_ = Phase::kWaitServerCertificate;
  return {};
}

TlsResult<void> ClientConnection::State::on_tls12_certificate(std::span<const std::uint8_t> message) {
  auto chain = decode_certificate_tls12(message);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // The message can decode well and still hold an empty list, so this guarantees the verifier at
  // least one certificate.
  if (chain->empty()) return refuse(Alert::kDecodeError, "server sent no certificate");
  auto public_key = config_.verifier->verify_server(*chain, config_.server_name);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  // The suite fixes the kind of key the server authenticates with, so a valid chain with an EC key
  // is still refused under an RSA suite.
  if (key_kind(*public_key) != suite_->server_key) {
    return refuse(Alert::kUnsupportedCertificate,
                  fmt::format("server's certificate key does not fit {}", suite_->name));
  }
  server_public_key_ = std::move(*public_key);
  transcript_.add(message);
  phase_ = Phase::kWaitServerKeyExchange;
  return {};
}

TlsResult<void> ClientConnection::State::on_server_key_exchange(std::span<const std::uint8_t> message) {
  auto exchange = decode_server_key_exchange(message);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  // The hybrid group may be in groups_ for the sake of TLS 1.3, so being offered is not enough and
  // it is excluded by name.
  if (exchange->group == group::kX25519MlKem768 || std::ranges::find(groups_, exchange->group) == groups_.end()) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("ServerKeyExchange for group {:#06x}, not offered", exchange->group));
  }
  // The scheme must be one we offered and also fit the suite: 0x0403 under an RSA suite is refused
  // even when it is in schemes_.
  if (std::ranges::find(schemes_, exchange->scheme) == schemes_.end() ||
      scheme_kind(exchange->scheme) != suite_->server_key) {
    return refuse(Alert::kIllegalParameter,
                  fmt::format("ServerKeyExchange signed by scheme {:#06x}, not offered", exchange->scheme));
  }
  // The signed content includes both randoms, which ties the server's point to this handshake and
  // keeps an old signature from being reused. The check comes before the point is used for any
  // computation.
  const auto content = server_key_exchange_signed_content(hello_.random, server_random_, *exchange);
  if (!config_.provider->verify_tls12_signature(exchange->scheme, server_public_key_, content, exchange->signature)) {
    return refuse(Alert::kDecryptError, "server's ServerKeyExchange signature is not valid");
  }
  // Our key pair is made only now because the server has just named the group. The shared secret
  // waits in premaster_secret_ and our public half in client_share_ until the ServerHelloDone.
  auto ours = config_.provider->start_key_exchange(exchange->group);
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto shared = (*ours)->complete(exchange->public_point);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const auto share = (*ours)->public_share();
  client_share_.assign(share.begin(), share.end());
  premaster_secret_ = std::move(*shared);
  transcript_.add(message);
  phase_ = Phase::kWaitCertificateRequestOrDone;
  return {};
}

TlsResult<void> ClientConnection::State::on_tls12_certificate_request(std::span<const std::uint8_t> message) {
  auto request = decode_certificate_request_tls12(message);
  if (!request) return std::unexpected(std::move(request.error()));
  // If the type or the schemes do not fit, client_scheme_ stays unset while certificate_request_
  // is still stored, and on_server_hello_done answers with an empty certificate. The false means
  // TLS 1.2, so PKCS#1 is allowed.
  if (config_.identity && certificate_type_fits(*config_.identity->key, request->certificate_types)) {
    client_scheme_ = choose_client_scheme(*config_.identity->key, request->signature_schemes, false);
  }
  certificate_request_ = std::move(*request);
  transcript_.add(message);
  phase_ = Phase::kWaitServerHelloDone;
  return {};
}

TlsResult<void> ClientConnection::State::on_server_hello_done(std::span<const std::uint8_t> message) {
  if (auto done = decode_server_hello_done(message); !done) return done;
  transcript_.add(message);
  std::vector<std::uint8_t> flight;
  // Each message goes into the transcript and the flight together, so what is hashed and what is
  // sent cannot drift apart.
  const auto add = [&](const std::vector<std::uint8_t>& encoded) {
    transcript_.add(encoded);
    flight.insert(flight.end(), encoded.begin(), encoded.end());
  };
  if (certificate_request_) {
    // Without a key that fits, an empty certificate, and the server decides.
    add(encode_certificate_tls12(client_scheme_ ? config_.identity->chain : std::vector<std::vector<std::uint8_t>>{}));
  }
  add(encode_client_key_exchange(client_share_));
  // The extended master secret covers the handshake up to and including ClientKeyExchange. Taking
  // the hash after CertificateVerify would give a master secret different from the server's
  // whenever we authenticate.
  const auto session_hash = transcript_.current();
  auto secrets = Tls12Secrets::create(*suite_, premaster_secret_->bytes(), hello_.random, server_random_,
                                      extended_master_secret_ ? session_hash.bytes() : std::span<const std::uint8_t>{},
                                      config_.key_log.get());
  // Comes before the error check so that the premaster secret is dropped on failure too.
  premaster_secret_.reset();
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  if (certificate_request_ && client_scheme_) {
    // The signature is over the messages themselves, not over the running hash, because the scheme
    // applies its own hash. It covers everything before CertificateVerify, so that message is
    // added only after signing.
    auto signature = sign_handshake(*config_.identity->key, *client_scheme_, transcript_.messages());
    if (!signature) return std::unexpected(std::move(signature.error()));
    add(encode_certificate_verify({*client_scheme_, std::move(*signature)}));
  }
  // Must not move above the signing, which is the last step here that needs the raw messages; what
  // follows uses only the transcript hash.
  transcript_.drop_messages();
  // The flight and the change_cipher_spec go out before write_ is set. The Finished below is
  // therefore the first record under the new keys, as the server expects after change_cipher_spec.
  send_plaintext(ContentType::kHandshake, flight);
  send_plaintext(ContentType::kChangeCipherSpec, std::array<std::uint8_t, 1>{1});
  auto keys = secrets->record_keys(true);
  if (!keys) return std::unexpected(std::move(keys.error()));
  write_ = std::move(keys->client);
  // Held back because the server's records stay unencrypted until its own change_cipher_spec.
  pending_read_ = std::move(keys->server);
  auto verify_data = secrets->finished(true, transcript_.current().bytes());
  if (!verify_data) return std::unexpected(std::move(verify_data.error()));
  const auto finished = encode_finished(*verify_data);
  // Our Finished enters the transcript after its own value was computed, because the server's
  // Finished covers it.
  transcript_.add(finished);
  if (auto sent = send_handshake(finished); !sent) return sent;
  tls12_secrets_ = std::move(*secrets);
  phase_ = Phase::kWaitChangeCipherSpec;
  return {};
}

TlsResult<void> ClientConnection::State::on_tls12_change_cipher_spec(std::span<const std::uint8_t> fragment) {
  // The phase check ensures that pending_read_ has been filled and that the switch happens only
  // once. The content must be the single byte 1.
  if (phase_ != Phase::kWaitChangeCipherSpec || fragment.size() != 1 || fragment[0] != 1) {
    return refuse(Alert::kUnexpectedMessage, "unexpected change_cipher_spec");
  }
  if (auto ready = keys_may_change(); !ready) return ready;
  read_ = std::move(pending_read_);
  // Moving from an optional leaves it engaged, so it is cleared explicitly.
  pending_read_.reset();
  phase_ = Phase::kWaitServerFinished;
  return {};
}

TlsResult<void> ClientConnection::State::on_tls12_finished(std::span<const std::uint8_t> message) {
  // The false selects the server's side. The hash includes our Finished but not the message being
  // checked, which must not be added before this point.
  const auto expected = tls12_secrets_->finished(false, transcript_.current().bytes());
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The comparison takes the same time wherever the first difference lies, so timing does not show
  // how much of a value matched.
  if (!bindings::tls_hmac::constant_time_equal(message_body(message), *expected)) {
    return refuse(Alert::kDecryptError, "server's Finished does not match the handshake");
  }
  // The record keys already live in read_ and write_, so the connection no longer needs these
  // secrets.
  tls12_secrets_.reset();
  phase_ = Phase::kConnected;
  return {};
}

TlsResult<void> ClientConnection::State::on_tls12_post_handshake(std::span<const std::uint8_t> message) {
  if (message_type(message) == HandshakeType::kHelloRequest && message_body(message).empty()) {
    // No renegotiation: a warning, and the connection goes on.
    if (closed_) return {};
    // Level 1 is a warning. The alert is sealed because the write keys are already in force, and
    // it is skipped above once we have closed, since nothing may follow close_notify.
    const std::array<std::uint8_t, 2> alert = {1, static_cast<std::uint8_t>(Alert::kNoRenegotiation)};
    return write_->seal(ContentType::kAlert, alert, output_);
  }
  // Any other handshake message is refused here, and so is a HelloRequest with a body, which by
  // definition has none.
  return refuse(Alert::kUnexpectedMessage,
                fmt::format("unexpected {} after the handshake", message_name(message_type(message))));
}

}  // namespace kelvo::platform::tls
