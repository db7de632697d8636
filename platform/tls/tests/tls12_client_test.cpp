// The client's TLS 1.2 handshake against the scripted server. The client
// offers TLS 1.3 as well, as it does by default.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tls/names.hpp"
#include "platform/tls/tests/client_fixture.hpp"

namespace kelvo::platform::tls::tests {
namespace {

using testing::kServerRsaCertificate;

class Tls12Client : public ::testing::Test {};

// What varies between the good handshakes. `fragment_len` limits how much the scripted server puts
// into one record.
struct GoodServer {
  const CipherSuite* suite;
  bool extended_master_secret;
  std::size_t fragment_len;
};

// An RSA suite needs the certificate and the scheme changed together: the key must fit the suite,
// and 0x0401 (rsa_pkcs1_sha256) must fit the key. Other suites keep the script's defaults.
ServerScript script_for(const CipherSuite& suite) {
  ServerScript script{.suite = suite.code};
  if (suite.server_key == ServerKeyKind::kRsa) {
    script.certificate = kServerRsaCertificate;
    script.signature_scheme = 0x0401;
  }
  return script;
}

TEST_F(Tls12Client, HandshakesWithEachSuiteExchangesDataAndCloses) {
  // The extended master secret alternates so that each AEAD, and each kind of server key, is run
  // both with and without it.
  const std::vector<GoodServer> cases = {
      {&kTlsEcdheEcdsaAes128GcmSha256, true, kMaxPlaintextLen},
      {&kTlsEcdheEcdsaAes256GcmSha384, false, kMaxPlaintextLen},
      {&kTlsEcdheEcdsaChaCha20Poly1305Sha256, true, 7},  // every message over several records
      {&kTlsEcdheRsaAes128GcmSha256, false, kMaxPlaintextLen},
      {&kTlsEcdheRsaAes256GcmSha384, true, kMaxPlaintextLen},
      {&kTlsEcdheRsaChaCha20Poly1305Sha256, false, kMaxPlaintextLen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite->name) + (c.extended_master_secret ? " extended" : " plain"));
    auto script = script_for(*c.suite);
    script.extended_master_secret = c.extended_master_secret;
    script.fragment_len = c.fragment_len;
    script.alpn = "h2";
    ScriptedServer server(script);
    // The client pins the certificate this script presents, so an RSA case must not keep the
    // default pin.
    auto client = start_client({.alpn = {"h2"}, .pinned = script.certificate});
    ASSERT_TRUE(run(client, server).has_value());
    ASSERT_TRUE(client.handshake_complete());
    // The client finishing is not enough: the server must also have accepted the client's
    // Finished, which shows that both sides derived the same master secret.
    EXPECT_TRUE(server.client_finished_verified());
    EXPECT_EQ(std::string(c.suite->name), client.cipher_suite());
    EXPECT_EQ("h2", client.alpn());

    // Enough records for the nonces to move on.
    for (int i = 0; i < 3; ++i) {
      // The client's records pile up in its output until the server reads them after the loop,
      // while the server's are received one by one. Both directions have to keep their nonces in
      // step over three records.
      ASSERT_TRUE(client.send(text("ping")).has_value());
      ASSERT_TRUE(client.receive(server.application_data(text("pong"))).has_value());
    }
    server.receive(client.take_output());
    EXPECT_EQ(text("pingpingping"), server.received());
    EXPECT_EQ(text("pongpongpong"), client.take_received());

    // The peer closes first. The client reports that through peer_closed(), and its own
    // close_notify is expected once close() has been called.
    ASSERT_TRUE(client.receive(server.alert(Alert::kCloseNotify)).has_value());
    EXPECT_TRUE(client.peer_closed());
    client.close();
    server.receive(client.take_output());
    EXPECT_EQ(std::vector{Alert::kCloseNotify}, server.alerts());
  }
}

TEST_F(Tls12Client, OffersTheExtendedMasterSecretAndNoRenegotiation) {
  auto client = start_client();
  const auto hello = client.take_output();
  // Looks for the encoded extension anywhere in the hello: two bytes of type, two of length, then
  // the body. So 00 17 00 00 is type 0x0017 with an empty body.
  const auto holds = [&](const Bytes& extension) { return !std::ranges::search(hello, extension).empty(); };
  EXPECT_TRUE(holds({0x00, 0x17, 0x00, 0x00}));              // extended_master_secret
  EXPECT_TRUE(holds({0xff, 0x01, 0x00, 0x01, 0x00}));        // renegotiation_info, empty
  EXPECT_TRUE(holds({0x00, 0x0b, 0x00, 0x02, 0x01, 0x00}));  // uncompressed points only
  // A client limited to TLS 1.3 suites has no master secret of the older kind to extend, so the
  // extension must be gone.
  auto tls13_only = start_client({.suites = {"TLS13_AES_128_GCM_SHA256"}});
  const auto tls13_hello = tls13_only.take_output();
  EXPECT_TRUE(std::ranges::search(tls13_hello, Bytes{0x00, 0x17, 0x00, 0x00}).empty());
}

TEST_F(Tls12Client, ReadsAServerHelloWithoutAnExtensionBlock) {
  // The length 38 is 2 for the version, 32 random, 1 for the empty session id, 2 for the suite and
  // 1 for compression. The message ends there, which TLS 1.2 allows when there are no extensions.
  Bytes message = {2, 0, 0, 38, 0x03, 0x03};
  message.insert(message.end(), 32, 0x5a);            // random
  message.insert(message.end(), {0, 0xc0, 0x2b, 0});  // session id, suite, compression
  const auto hello = decode_server_hello(message);
  ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
  EXPECT_EQ(kTls12Version, hello->legacy_version);
  EXPECT_EQ(0xc02b, hello->cipher_suite);
  // No supported_versions extension was read, so `version` stays empty and `legacy_version` is the
  // one that counts.
  EXPECT_FALSE(hello->version.has_value());
  EXPECT_FALSE(hello->has_tls12_extensions());
}

TEST_F(Tls12Client, RefusesRenegotiationWithAWarningAndCarriesOn) {
  ScriptedServer server({.suite = kTlsEcdheEcdsaAes128GcmSha256.code});
  auto client = start_client();
  ASSERT_TRUE(run(client, server).has_value());
  ASSERT_TRUE(client.handshake_complete());

  // A HelloRequest is not an error for the client: receive() succeeds and the refusal is left in
  // the output as an alert.
  ASSERT_TRUE(client.receive(server.hello_request()).has_value());
  server.receive(client.take_output());
  EXPECT_EQ(std::vector{Alert::kNoRenegotiation}, server.alerts());
  // Data must still flow in both directions, so neither the request nor the warning may upset the
  // keys or the record count.
  ASSERT_TRUE(client.receive(server.application_data(text("still here"))).has_value());
  EXPECT_EQ(text("still here"), client.take_received());
  ASSERT_TRUE(client.send(text("so am I")).has_value());
  server.receive(client.take_output());
  EXPECT_EQ(text("so am I"), server.received());
}

// The Finished record after the change_cipher_spec (6 bytes) with its
// explicit nonce cut to 4 bytes, or given one where there is none.
void cut_explicit_nonce(Bytes& flight) {
  // Offset 11: the 6 bytes of change_cipher_spec (header 5, body 1), then the 5-byte header of the
  // Finished record.
  const std::size_t nonce_at = 6 + kRecordHeaderLen;
  flight.erase(flight.begin() + nonce_at, flight.begin() + nonce_at + 4);
  // Offset 10 is the low byte of the record's length. A GCM Finished is 8 nonce + 16 message + 16
  // tag = 40 bytes, so it becomes 36 and the high byte needs no change. With the length corrected,
  // the record still parses and fails only on opening.
  flight[6 + 4] = static_cast<std::uint8_t>(flight[6 + 4] - 4);
}

// ChaCha20-Poly1305 records carry no explicit nonce in TLS 1.2, so eight extra bytes must be taken
// as ciphertext and fail authentication.
void add_explicit_nonce(Bytes& flight) {
  const std::size_t nonce_at = 6 + kRecordHeaderLen;
  flight.insert(flight.begin() + nonce_at, 8, 0);
  // The length goes from 16 message + 16 tag = 32 to 40, again without a carry into the high byte.
  flight[6 + 4] = static_cast<std::uint8_t>(flight[6 + 4] + 8);
}

// TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, which the cases below use unless they need another
// suite.
constexpr std::uint16_t kEcdsaSuite = 0xc02b;

// Every refusal of a misbehaving TLS 1.2 server, one process for all.
const std::vector<BadServer> kBadTls12Servers = {
    BadServer{"key_exchange_signature_bad",
              {.suite = kEcdsaSuite, .break_signature = true},
              {},
              Alert::kDecryptError,
              "ServerKeyExchange signature is not valid"},
    BadServer{"key_exchange_group_not_offered",
              {.suite = kEcdsaSuite, .share_group = 0x0019},
              {},
              Alert::kIllegalParameter,
              "group 0x0019, not offered"},
    BadServer{"key_exchange_group_hybrid",
              {.suite = kEcdsaSuite, .share_group = group::kX25519MlKem768},
              {},
              Alert::kIllegalParameter,
              "group 0x11ec, not offered"},
    BadServer{"key_exchange_scheme_not_offered",
              {.suite = kEcdsaSuite, .signature_scheme = 0x0503},
              {},
              Alert::kIllegalParameter,
              "scheme 0x0503, not offered"},
    BadServer{"key_exchange_scheme_of_another_key_type",
              {.suite = kEcdsaSuite, .signature_scheme = 0x0401},
              {},
              Alert::kIllegalParameter,
              "scheme 0x0401, not offered"},
    BadServer{"certificate_key_not_for_the_suite",
              {.suite = 0xc02f, .signature_scheme = 0x0401},
              {},
              Alert::kUnsupportedCertificate,
              "does not fit TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    BadServer{"explicit_nonce_too_short",
              {.suite = kEcdsaSuite, .tamper = cut_explicit_nonce},
              {},
              Alert::kBadRecordMac,
              "failed authentication"},
    BadServer{"explicit_nonce_with_chacha20",
              {.suite = 0xcca9, .tamper = add_explicit_nonce},
              {},
              Alert::kBadRecordMac,
              "failed authentication"},
    BadServer{"downgrade_sentinel_tls12",
              {.suite = kEcdsaSuite, .random_tail = kDowngradeTls12},
              {},
              Alert::kIllegalParameter,
              "downgraded"},
    BadServer{"downgrade_sentinel_tls11",
              {.suite = kEcdsaSuite, .random_tail = kDowngradeTls11},
              {},
              Alert::kIllegalParameter,
              "downgraded"},
    BadServer{"renegotiation_info_not_empty",
              {.suite = kEcdsaSuite, .renegotiated_connection = {1, 2, 3}},
              {},
              Alert::kHandshakeFailure,
              "renegotiation_info is not empty"},
    BadServer{"finished_wrong",
              {.suite = kEcdsaSuite, .break_finished = true},
              {},
              Alert::kDecryptError,
              "Finished does not match"},
    BadServer{"certificate_request_without_schemes",
              {.suite = kEcdsaSuite, .request_certificate = true, .requested_schemes = {}},
              {},
              Alert::kDecodeError,
              "malformed CertificateRequest"},
    BadServer{"tls12_not_offered",
              {.suite = kEcdsaSuite},
              {.suites = {"TLS13_AES_128_GCM_SHA256"}},
              Alert::kProtocolVersion,
              "version 0x0303, not offered"},
};

TEST_F(Tls12Client, RefusesTheServerWithTheAlert) {
  // Each case changes the script in the one respect its name tells, except that
  // certificate_key_not_for_the_suite pairs an RSA suite with the default certificate, and
  // tls12_not_offered restricts the client and leaves the server well-behaved.
  for (const auto& c : kBadTls12Servers) {
    SCOPED_TRACE(c.name);
    auto client = start_client(c.client);
    ScriptedServer server(c.script);
    // The refusal must come out of the exchange itself, as an error that carries both the alert
    // and a text naming the cause. The text tells apart cases that share an alert, such as the
    // several with kIllegalParameter.
    const auto result = run(client, server);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(c.alert, result.error().alert()) << result.error().to_string();
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.text));
    // The server must have seen exactly this one alert: the client tells its peer the same reason
    // it gives its caller, and only once.
    EXPECT_EQ(std::vector{c.alert}, server.alerts());
    EXPECT_FALSE(client.handshake_complete());
    // A failed client stays failed: even empty input is refused afterwards.
    EXPECT_FALSE(client.receive(Bytes{}).has_value());
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
