// The scripted server's TLS 1.2 handshake: ECDHE with a stand-in key
// exchange and signature, the client's flight, and the server's Finished.
#include <algorithm>

#include "crypto/bindings/tls/tls_hmac.hpp"
#include "platform/tls/messages_tls12.hpp"
#include "platform/tls/names.hpp"
#include "platform/tls/testing/scripted_server.hpp"
#include "platform/tls/testing/server_messages.hpp"

namespace kelvo::platform::tls::testing {

namespace {

constexpr std::uint8_t kRsaSign = 1;
constexpr std::uint8_t kEcdsaSign = 64;

}  // namespace

void ScriptedServer::on_tls12_client_hello(const ClientHello& hello, std::span<const std::uint8_t> message) {
  // The suite fixes the handshake hash, so it is chosen before the ClientHello, the first message
  // to be hashed, goes in.
  transcript_.select_hash(*suite_->hash);
  transcript_.add(message);
  ServerHello reply;
  std::ranges::copy(fake_share(), reply.random.begin());
  // Overwrites the last eight bytes of the random, where TLS 1.3 servers put their downgrade
  // marker. It must come before server_random_ is saved, because the signature and the secrets are
  // computed from the saved copy.
  if (script_.random_tail) std::ranges::copy(*script_.random_tail, reply.random.end() - 8);
  server_random_ = reply.random;
  reply.session_id = hello.session_id;
  reply.cipher_suite = script_.suite;
  reply.renegotiation_info = script_.renegotiated_connection;
  extended_master_secret_ = script_.extended_master_secret;
  reply.extended_master_secret = extended_master_secret_;
  reply.alpn = script_.alpn;

  Bytes flight;
  // Hashes the whole message once, without record headers, then cuts it into records. With a
  // fragment_len of 7, a 20-byte message goes out as records of 7, 7 and 6 bytes. The length must
  // not be zero, or the loop would not advance.
  const auto add = [&](const Bytes& encoded) {
    transcript_.add(encoded);
    for (std::size_t at = 0; at < encoded.size(); at += script_.fragment_len) {
      append_record(flight, ContentType::kHandshake,
                    std::span(encoded).subspan(at, std::min(script_.fragment_len, encoded.size() - at)));
    }
  };
  add(encode_server_hello(reply));
  add(encode_certificate_tls12(std::vector<Bytes>{script_.certificate}));
  server_share_ = fake_share();
  ServerKeyExchange exchange{script_.share_group.value_or(group::kX25519), server_share_, script_.signature_scheme, {}};
  // The signature covers both randoms and the exchange's own parameters, so the exchange is first
  // built with an empty signature and signed afterwards.
  exchange.signature =
      fake_signature(script_.certificate, server_key_exchange_signed_content(hello.random, server_random_, exchange));
  // The flip comes before add(), so the transcript holds the bytes as sent and the signature alone
  // is wrong.
  if (script_.break_signature) exchange.signature.front() ^= 1;
  add(encode_server_key_exchange(exchange));
  if (script_.request_certificate) {
    add(encode_certificate_request_tls12({{}, script_.requested_schemes, {kRsaSign, kEcdsaSign}}));
  }
  add(encode_server_hello_done());
  out_.insert(out_.end(), flight.begin(), flight.end());
}

void ScriptedServer::on_client_key_exchange(std::span<const std::uint8_t> message) {
  const auto point = decode_client_key_exchange(message);
  // Goes in before current() is taken, since the extended master secret's session hash runs up to
  // and including ClientKeyExchange.
  transcript_.add(message);
  if (!point) return;
  const Bytes shared = fake_shared_secret(*point, server_share_);
  const auto session_hash = transcript_.current();
  auto secrets = Tls12Secrets::create(*suite_, shared, client_hellos_.back().random, server_random_,
                                      extended_master_secret_ ? session_hash.bytes() : std::span<const std::uint8_t>{});
  if (!secrets) return;
  auto keys = secrets->record_keys(false);
  if (!keys) return;
  tls12_secrets_ = std::move(*secrets);
  write_ = std::move(keys->server);
  // The client's ChangeCipherSpec still arrives in the clear, so its keys wait here instead of
  // replacing the read state at once.
  pending_read_ = std::move(keys->client);
}

void ScriptedServer::on_tls12_client_finished(std::span<const std::uint8_t> message) {
  // Order matters here. The client's verify_data covers the messages before its Finished, while
  // the server's also covers that Finished, so the message is added between the two computations.
  const auto expected = tls12_secrets_->finished(true, transcript_.current().bytes());
  client_finished_verified_ =
      expected && crypto::bindings::tls_hmac::constant_time_equal(message_body(message), *expected);
  transcript_.add(message);
  auto verify_data = *tls12_secrets_->finished(false, transcript_.current().bytes());
  if (script_.break_finished) verify_data.front() ^= 1;
  Bytes flight;
  // ChangeCipherSpec goes out as a plain record, and the Finished after it is the first message
  // sealed under the new write keys.
  append_record(flight, ContentType::kChangeCipherSpec, Bytes{1});
  seal_handshake(encode_finished(verify_data), flight);
  if (script_.tamper) script_.tamper(flight);
  out_.insert(out_.end(), flight.begin(), flight.end());
}

}  // namespace kelvo::platform::tls::testing
