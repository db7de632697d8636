// The client's handshake against the scripted server.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tls/names.hpp"
#include "platform/tls/testing/server_messages.hpp"
#include "platform/tls/tests/client_fixture.hpp"

namespace kelvo::platform::tls::tests {
namespace {

// Takes each TLS 1.3 suite through a whole connection: handshake, data in both directions, then
// closure by both sides. A new client and server per suite keep keys and counters apart.
TEST_F(Tls13Client, HandshakesWithEachSuiteExchangesDataAndCloses) {
  for (const CipherSuite* suite : {&kTls13Aes128GcmSha256, &kTls13Aes256GcmSha384, &kTls13ChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(suite->name);
    auto client = start_client();
    ScriptedServer server({.suite = suite->code});
    ASSERT_TRUE(run(client, server).has_value());
    ASSERT_TRUE(client.handshake_complete());
    EXPECT_TRUE(server.client_finished_verified());
    EXPECT_EQ(std::string(suite->name), client.cipher_suite());
    // The default settings offer no protocols, so none can have been selected.
    EXPECT_EQ(std::nullopt, client.alpn());

    ASSERT_TRUE(client.send(text("ping")).has_value());
    server.receive(client.take_output());
    EXPECT_EQ(text("ping"), server.received());
    ASSERT_TRUE(client.receive(server.application_data(text("pong"))).has_value());
    EXPECT_EQ(text("pong"), client.take_received());

    ASSERT_TRUE(client.receive(server.alert(Alert::kCloseNotify)).has_value());
    // The server's close_notify ends only its own direction. The client still has to send its
    // close, and the last check wants exactly that one alert.
    EXPECT_TRUE(client.peer_closed());
    client.close();
    server.receive(client.take_output());
    EXPECT_EQ(std::vector{Alert::kCloseNotify}, server.alerts());
  }
}

TEST_F(Tls13Client, OffersTheProvidersAlgorithmsAndNamesTheServer) {
  auto client = start_client({.alpn = {"h2", "http/1.1"}});
  ScriptedServer server({.alpn = "h2"});
  ASSERT_TRUE(run(client, server).has_value());
  EXPECT_EQ("h2", client.alpn());
  const auto& hello = server.client_hellos().at(0);
  EXPECT_EQ("server.example", hello.server_name);
  // TLS 1.3 does not need a session id, but a 32-byte one makes the handshake look like a
  // resumption to middleboxes, and the server echoes it.
  EXPECT_EQ(32u, hello.session_id.size());
  // TLS 1.3 suites come first, then those of TLS 1.2 with ECDSA before RSA. Within each TLS 1.2
  // group the order is AES-256, AES-128, ChaCha20.
  EXPECT_EQ((std::vector<std::uint16_t>{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8}),
            hello.cipher_suites);
  EXPECT_EQ((std::vector<std::uint16_t>{kTls13Version, kTls12Version}), hello.versions);
  EXPECT_EQ((std::vector<std::uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}), hello.groups);
  // Four groups are offered but just the first two come with a share. A server that wants 0x0017
  // or 0x0018 has to ask with a HelloRetryRequest.
  ASSERT_EQ(2u, hello.key_shares.size());
  EXPECT_EQ(group::kX25519MlKem768, hello.key_shares[0].group);
  EXPECT_EQ(group::kX25519, hello.key_shares[1].group);
  // PKCS#1 only for TLS 1.2's sake.
  EXPECT_EQ((std::vector<std::uint16_t>{0x0807, 0x0403, 0x0401}), hello.signature_schemes);
  EXPECT_EQ((std::vector<std::string>{"h2", "http/1.1"}), hello.alpn);
  EXPECT_EQ(std::nullopt, hello.cookie);

  // Configured suites keep their order; unknown names are skipped.
  auto configured = start_client({.suites = {"TLS13_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                             "NO_SUCH_SUITE", "TLS13_AES_128_GCM_SHA256"}});
  ScriptedServer filtered({});
  // The hello is all this check needs, so the server's answer is dropped and the handshake is not
  // finished.
  filtered.receive(configured.take_output());
  EXPECT_EQ((std::vector<std::uint16_t>{0x1303, 0xc02f, 0x1301}), filtered.client_hellos().at(0).cipher_suites);
  // TLS 1.3 suites alone: no TLS 1.2, so no PKCS#1 scheme either.
  auto tls13_only = start_client({.suites = {"TLS13_AES_128_GCM_SHA256"}});
  ScriptedServer only13({});
  only13.receive(tls13_only.take_output());
  EXPECT_EQ((std::vector<std::uint16_t>{kTls13Version}), only13.client_hellos().at(0).versions);
  EXPECT_EQ((std::vector<std::uint16_t>{0x0807, 0x0403}), only13.client_hellos().at(0).signature_schemes);

  // The server_name extension carries host names and not address literals, so the client must
  // leave it out here and still complete the handshake.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    auto by_address = start_client({.server_name = address});
    ScriptedServer other({});
    ASSERT_TRUE(run(by_address, other).has_value());
    EXPECT_EQ(std::nullopt, other.client_hellos().at(0).server_name) << address;
  }
}

TEST_F(Tls13Client, RetriesOnceWithTheGroupAndCookieTheServerAsksFor) {
  auto client = start_client({.suites = {"TLS13_CHACHA20_POLY1305_SHA256"}});
  // P-256 is a valid request because the client lists the group without sending a share for it.
  // Asking for X25519 would be refused, as the retry_group_already_shared case below shows.
  ScriptedServer server({.suite = 0x1303, .retries = 1, .retry_group = group::kSecp256r1});
  ASSERT_TRUE(run(client, server).has_value());
  ASSERT_TRUE(client.handshake_complete());
  EXPECT_TRUE(server.client_finished_verified());
  ASSERT_EQ(2u, server.client_hellos().size());
  const auto& first = server.client_hellos()[0];
  const auto& second = server.client_hellos()[1];
  // The new share replaces the first two and is not added to them.
  ASSERT_EQ(1u, second.key_shares.size());
  EXPECT_EQ(group::kSecp256r1, second.key_shares[0].group);
  EXPECT_EQ(text("cookie"), second.cookie);
  // A retried hello continues the same handshake, so the random and the session id must not
  // change.
  EXPECT_EQ(first.random, second.random);
  EXPECT_EQ(first.session_id, second.session_id);
}

TEST_F(Tls13Client, AnswersKeyUpdatesIgnoresTicketsAndRefusesLateCertificateRequests) {
  auto client = start_client();
  ScriptedServer server({.request_certificate = true, .fragment_len = 7});  // every message over several records
  ASSERT_TRUE(run(client, server).has_value());
  ASSERT_TRUE(server.client_finished_verified());  // after our empty Certificate

  // The ticket must be accepted without disturbing the connection, which the exchanges after it
  // show.
  ASSERT_TRUE(client.receive(server.handshake_message(testing::encode_new_session_ticket())).has_value());
  // The argument asks the client to update its sending key as well. The data that follows is
  // sealed under the server's next key, so reading it proves the client has moved its receiving
  // key.
  ASSERT_TRUE(client.receive(server.key_update(true)).has_value());
  ASSERT_TRUE(client.receive(server.application_data(text("after update"))).has_value());
  EXPECT_EQ(text("after update"), client.take_received());
  ASSERT_TRUE(client.send(text("answered")).has_value());
  server.receive(client.take_output());  // our KeyUpdate, then data under the next key
  EXPECT_EQ(text("answered"), server.received());

  // The same message is welcome during the handshake but not after it. The alert must also reach
  // the server readable, which shows the client sealed it under its updated key.
  const auto refused = client.receive(server.handshake_message(testing::encode_certificate_request(Bytes{1})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Alert::kUnexpectedMessage, refused.error().alert());
  server.receive(client.take_output());
  EXPECT_EQ(std::vector{Alert::kUnexpectedMessage}, server.alerts());
}

// AES-GCM keys move on before their 2^24th record (our KeyUpdate takes
// the last one); ChaCha20-Poly1305 keys have no such limit. Three records
// from 2^24 - 3 reach it in one send.
TEST_F(Tls13Client, UpdatesItsKeyBeforeTheAesGcmRecordLimit) {
  constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;
  // Each pair is a suite and the number of KeyUpdates expected from the client.
  const std::pair<std::uint16_t, int> cases[] = {{0x1301, 1}, {0x1302, 1}, {0x1303, 0}};
  for (const auto& [suite, updates] : cases) {
    SCOPED_TRACE(suite);
    auto client = start_client();
    ScriptedServer server({.suite = suite});
    ASSERT_TRUE(run(client, server).has_value());
    // A record under the key first: the cipher takes its nonce for sequence 0.
    ASSERT_TRUE(client.send(text("first")).has_value());
    server.receive(client.take_output());
    // "first" used sequence 0, so the next record is number 2^24 - 3. The send below puts data in
    // 2^24 - 3 and 2^24 - 2, the KeyUpdate takes 2^24 - 1, and the third data record opens the new
    // key.
    client.skip_sent_records(kRecordsPerKey - 4);
    // Records do not carry their sequence number, which goes into the nonce. The server must skip
    // the same amount or it could not decrypt what follows.
    server.skip_received_records(kRecordsPerKey - 4);

    // Two full records and one byte, so the send needs a third record.
    const Bytes data(2 * kMaxPlaintextLen + 1, 'd');
    const auto sent = client.send(data);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    server.receive(client.take_output());
    EXPECT_EQ(updates, server.client_key_updates());
    ASSERT_TRUE(client.send(text("after")).has_value());
    server.receive(client.take_output());
    // The count stays the same because the new key starts a fresh count, far from its limit.
    EXPECT_EQ(updates, server.client_key_updates());

    Bytes expected = text("first");
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {'a', 'f', 't', 'e', 'r'});
    // The bytes must arrive complete and in order across the change of key.
    EXPECT_EQ(expected, server.received());
  }
}

// Where no KeyUpdate comes (TLS 1.2, ChaCha20-Poly1305), the connection ends
// before a sequence number would wrap, and nothing more is sealed.
TEST_F(Tls13Client, RefusesToSendWhenTheSequenceNumberRunsOut) {
  // TLS 1.2's Finished took the first sequence number of the key.
  const std::pair<std::uint16_t, std::uint64_t> cases[] = {{0x1303, 0}, {0xc02b, 1}};
  for (const auto& [suite, sent] : cases) {
    SCOPED_TRACE(suite);
    auto client = start_client();
    ScriptedServer server({.suite = suite});
    ASSERT_TRUE(run(client, server).has_value());
    // Brings the next sequence number to 2^64 - 2 in both cases: 0 + (2^64 - 2) for 0x1303 and 1 +
    // (2^64 - 3) for 0xc02b. "last" uses that number, and the one after it, 2^64 - 1, is refused
    // because counting on from it would wrap to zero.
    client.skip_sent_records(std::numeric_limits<std::uint64_t>::max() - 1 - sent);
    ASSERT_TRUE(client.send(text("last")).has_value());
    // The output is only checked for being there. The server's own counter was not moved, so it
    // could not decrypt this record.
    EXPECT_FALSE(client.take_output().empty());

    const auto refused = client.send(text("one more"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(Alert::kInternalError, refused.error().alert());
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("record sequence number exhausted"));
    // Not even an alert goes out, since sealing one would need a sequence number too.
    EXPECT_TRUE(client.take_output().empty());
    // The refusal is permanent, so a later send fails as well.
    EXPECT_FALSE(client.send(text("again")).has_value());
  }
}

// Replaces the first occurrence of `from`, and the two may differ in length. If it is absent the
// assertion records a failure and leaves this helper alone, so the flight stays as it was and the
// calling test runs on.
void replace_record(Bytes& flight, const Bytes& from, const Bytes& to) {
  const auto at = std::ranges::search(flight, from);
  ASSERT_FALSE(at.empty());
  flight.erase(at.begin(), at.end());
  flight.insert(at.begin(), to.begin(), to.end());
}

// A whole record: type 20, version 3.3, length 1, and the single byte 1 as its body.
const Bytes kChangeCipherSpec = {20, 3, 3, 0, 1, 1};

// Every refusal of a misbehaving server, one process for all (each case
// is a whole handshake).
const std::vector<BadServer> kBadServers = {
    BadServer{"second_hello_retry_request", {.retries = 2}, {}, Alert::kUnexpectedMessage, "second HelloRetryRequest"},
    BadServer{"retry_group_already_shared",
              {.retries = 1, .retry_group = group::kX25519},
              {},
              Alert::kIllegalParameter,
              "already shared"},
    BadServer{
        "retry_group_not_offered", {.retries = 1, .retry_group = 0x0019}, {}, Alert::kIllegalParameter, "not offered"},
    BadServer{"suite_not_offered",
              {.suite = 0x1302},
              {.suites = {"TLS13_AES_128_GCM_SHA256"}},
              Alert::kIllegalParameter,
              "cipher suite 0x1302, not offered"},
    BadServer{
        "share_group_not_sent", {.share_group = group::kSecp256r1}, {}, Alert::kIllegalParameter, "not one we sent"},
    BadServer{"session_id_not_echoed", {.echo_session_id = false}, {}, Alert::kIllegalParameter, "session id"},
    BadServer{"alpn_unsolicited", {.alpn = "h2"}, {}, Alert::kUnsupportedExtension, "did not offer"},
    BadServer{"alpn_not_offered", {.alpn = "h2"}, {.alpn = {"http/1.1"}}, Alert::kIllegalParameter, "not offered"},
    BadServer{"extension_repeated",
              {.encrypted_extensions_extra = {0, 0, 0, 0, 0, 0, 0, 0}},
              {},
              Alert::kIllegalParameter,
              "repeats extension 0"},
    BadServer{"certificate_untrusted",
              {},
              {.pinned = {1}, .verifier_refusal = Alert::kUnknownCa},
              Alert::kUnknownCa,
              "not the pinned one"},
    BadServer{"signature_bad", {.break_signature = true}, {}, Alert::kDecryptError, "signature is not valid"},
    BadServer{"signature_scheme_not_offered",
              {.signature_scheme = 0x0503},
              {},
              Alert::kIllegalParameter,
              "scheme 0x0503, not offered"},
    BadServer{"signature_scheme_pkcs1",
              {.signature_scheme = 0x0401},
              {},
              Alert::kIllegalParameter,
              "scheme 0x0401, not offered"},
    BadServer{"finished_wrong", {.break_finished = true}, {}, Alert::kDecryptError, "Finished does not match"},
    BadServer{"certificate_request_without_schemes",
              {.request_certificate = true, .requested_schemes = {}},
              {},
              Alert::kMissingExtension,
              "without signature_algorithms"},
    BadServer{"tag_broken",
              {.tamper = [](Bytes& flight) { flight.back() ^= 1; }},
              {},
              Alert::kBadRecordMac,
              "failed authentication"},
    BadServer{"ciphertext_over_the_limit",
              {.tamper =
                   [](Bytes& flight) {
                     // Only a header is appended. Its length, 0x4101 or 16641, is one more than
                     // the 2^14 + 256 bytes TLS 1.3 allows for ciphertext, so the client must
                     // refuse without waiting for a body.
                     flight.insert(flight.end(), {23, 3, 3, 0x41, 0x01});
                   }},
              {},
              Alert::kRecordOverflow,
              "exceeds the limit"},
    BadServer{"plaintext_over_the_limit",
              {.tamper =
                   [](Bytes& flight) {
                     // Takes the place of the whole flight, so this is the first record the client
                     // sees. It is unencrypted and one byte over the plaintext limit, and the
                     // expected refusal is about the size and not about the contents.
                     flight = ScriptedServer::plaintext_record(ContentType::kHandshake, Bytes(kMaxPlaintextLen + 1, 2));
                   }},
              {},
              Alert::kRecordOverflow,
              "plaintext record over the limit"},
    BadServer{"change_cipher_spec_not_one",
              {.tamper =
                   [](Bytes& flight) {
                     // Only the body byte changes, from 1 to 2. The record stays well framed, so
                     // the refusal can only come from the check of its value.
                     replace_record(flight, kChangeCipherSpec, {20, 3, 3, 0, 1, 2});
                   }},
              {},
              Alert::kUnexpectedMessage,
              "change_cipher_spec"}};

TEST_F(Tls13Client, RefusesTheServerWithTheAlert) {
  for (const auto& c : kBadServers) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair, because a refused connection cannot be used again.
    auto client = start_client(c.client);
    ScriptedServer server(c.script);
    // When the client refuses, run hands its final output to the server before returning. That is
    // why the server's alerts can be compared below.
    const auto result = run(client, server);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(c.alert, result.error().alert()) << result.error().to_string();
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.text));
    // Exactly one alert must arrive, the same one the client reports locally, so the peer and the
    // caller learn the same reason.
    EXPECT_EQ(std::vector{c.alert}, server.alerts());
    // Holds also for faults late in the server's flight, such as a wrong Finished: the client must
    // not count the handshake as done before it has verified everything.
    EXPECT_FALSE(client.handshake_complete());
    // The connection stays refused.
    EXPECT_FALSE(client.receive(Bytes{}).has_value());
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
