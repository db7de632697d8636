// RFC 8448's example handshakes replayed through the key schedule, the record
// layer and the message codecs, from the client's side.
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/curve25519.h>
#include <qiz-lc/ec.h>
#include <qiz-lc/ec_key.h>
#include <qiz-lc/ecdh.h>
#include <qiz-lc/nid.h>

#include "build_paths.hpp"
#include "crypto/bindings/tls/tls_hmac.hpp"
#include "crypto/testing/hex.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/record_protection.hpp"
#include "platform/tls/transcript.hpp"

namespace kelvo::platform::tls {
namespace {

using crypto::testing::Bytes;
namespace bindings = crypto::bindings;

const std::string kTranscripts = std::string(build_paths::kRfc8448Dir) + "/transcripts.vec";

// One section of transcripts.vec: key = hex value; empty when the file or the section is missing.
std::map<std::string, Bytes> load_handshake(const std::string& section) {
  std::ifstream file(kTranscripts);
  std::map<std::string, Bytes> values;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    // Each section line switches `inside` on or off, so equal keys in different sections do not
    // overwrite each other.
    if (line.starts_with('[')) {
      inside = line == "[" + section + "]";
      continue;
    }
    // The value begins 3 characters further on, past " = ": the line "A = 0102" gives key "A" with
    // the bytes 1 and 2. Lines without the separator are skipped.
    const auto equals = line.find(" = ");
    if (!inside || equals == std::string::npos) continue;
    // Every value but the time is hex.
    if (auto bytes = crypto::testing::decode_hex(line.substr(equals + 3))) values[line.substr(0, equals)] = *bytes;
  }
  return values;
}

Bytes bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Opens every record of `wire` and joins the handshake messages in them.
std::vector<Bytes> open_handshake_messages(RecordProtection& keys, const Bytes& wire) {
  // The joiner lives across all records, since a message may begin in one record and end in a
  // later one.
  RecordReader reader;
  reader.feed(wire);
  HandshakeJoiner joiner;
  std::vector<Bytes> messages;
  // Stops at a reader error or when no whole record is left, without reporting either. The
  // caller's check on the number of messages is what catches a flight cut short.
  while (auto record = reader.next()) {
    if (!record->has_value()) break;
    auto opened = keys.open(**record);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    if (!opened) break;
    EXPECT_EQ(ContentType::kHandshake, opened->first);
    joiner.feed(opened->second);
    // One record may complete several messages, so the joiner is drained before the next record is
    // fed.
    while (auto message = joiner.next()) {
      if (!message->has_value()) break;
      messages.push_back(std::move(**message));
    }
  }
  return messages;
}

// Opens the first record of `wire` and uses up one nonce of `keys`, so calls on the same keys must
// follow the order in which the peer sealed its records.
Bytes open_one(RecordProtection& keys, const Bytes& wire, ContentType expected_type) {
  RecordReader reader;
  reader.feed(wire);
  auto record = reader.next();
  EXPECT_TRUE(record && record->has_value());
  auto opened = keys.open(**record);
  EXPECT_TRUE(opened.has_value());
  EXPECT_EQ(expected_type, opened->first);
  return bytes_of(opened->second);
}

// Each call uses up one nonce. The same key, nonce and content always give the same bytes, which
// lets the callers compare the result with a recorded record.
Bytes seal_one(RecordProtection& keys, ContentType type, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(keys.seal(type, content, out).has_value());
  return out;
}

Bytes x25519(std::span<const std::uint8_t> private_key, std::span<const std::uint8_t> peer_share) {
  Bytes shared(32);
  EXPECT_EQ(1, X25519(shared.data(), private_key.data(), peer_share.data()));
  return shared;
}

// The ECDH secret TLS takes from P-256 is the x coordinate of the shared point alone, 32 bytes.
// `private_key` is the big-endian scalar and `peer_share` the encoded point from the key_share
// extension.
Bytes p256(std::span<const std::uint8_t> private_key, std::span<const std::uint8_t> peer_share) {
  EC_KEY* key = EC_KEY_new();
  // The group comes first: the point below is created on it, and the private key is set for it.
  EXPECT_EQ(1, EC_KEY_set_group(key, EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)));
  BIGNUM* scalar = BN_bin2bn(private_key.data(), private_key.size(), nullptr);
  EC_POINT* peer = EC_POINT_new(EC_KEY_get0_group(key));
  Bytes shared(32);
  EXPECT_EQ(1, EC_KEY_set_private_key(key, scalar));
  EXPECT_EQ(1, EC_POINT_oct2point(EC_KEY_get0_group(key), peer, peer_share.data(), peer_share.size(), nullptr));
  // Passes the room in `shared` in and takes the length written out.
  std::size_t shared_len = shared.size();
  EXPECT_EQ(1, ECDH_compute_shared_secret(shared.data(), &shared_len, peer, key));
  EXPECT_EQ(32u, shared_len);
  // The key keeps a copy of the scalar, so the scalar is still ours to free. The group got through
  // get0 belongs to the key and is not freed on its own.
  EC_POINT_free(peer);
  BN_free(scalar);
  EC_KEY_free(key);
  return shared;
}

// From the handshake secret on: the server's flight decrypts to its
// messages, our Finished seals to the recorded record, and the application
// records open. `transcript` runs through the ServerHello.
void check_from_server_hello(std::map<std::string, Bytes>& v, Transcript& transcript,
                             std::span<const std::uint8_t> shared_secret) {
  const auto& suite = kTls13Aes128GcmSha256;
  KeySchedule schedule(*suite.hash);
  // The shared secret has to go in before traffic secrets are drawn, and the transcript must end
  // with the ServerHello at this point, or both directions get wrong handshake keys.
  schedule.add_shared_secret(shared_secret);
  const auto handshake = schedule.traffic_secrets(transcript.current().bytes());

  auto server_keys = RecordProtection::create(suite, handshake.server, RecordProtection::Direction::kOpen);
  ASSERT_TRUE(server_keys.has_value());
  const auto messages = open_handshake_messages(*server_keys, v["Record_ServerHandshakeMessages"]);
  // Fatal, because the messages are indexed from here on.
  ASSERT_EQ(4u, messages.size());
  EXPECT_EQ(v["Message_EncryptedExtensions"], messages[0]);
  EXPECT_EQ(v["Message_Server_Certificate"], messages[1]);
  EXPECT_EQ(v["Message_Server_CertificateVerify"], messages[2]);
  EXPECT_EQ(v["Message_Server_Finished"], messages[3]);

  // The transcript grows one message at a time, since each check needs the hash at its own point.
  // The server signs the hash through its Certificate, so that check stands before
  // CertificateVerify is added.
  transcript.add(messages[0]);
  transcript.add(messages[1]);
  EXPECT_EQ(v["Server_MessageToSign"], server_signed_content(transcript.current().bytes()));
  transcript.add(messages[2]);
  // The server's Finished is an HMAC over the transcript through CertificateVerify, keyed from the
  // server's handshake secret. It has to be computed before that Finished joins the transcript.
  const auto server_finished = bindings::tls_hmac::sign(
      *suite.hash, finished_key(*suite.hash, handshake.server).bytes(), transcript.current().bytes());
  EXPECT_EQ(bytes_of(message_body(messages[3])), bytes_of(server_finished.bytes()));
  transcript.add(messages[3]);

  // Kept for two uses: the client's Finished and the application secrets both cover the transcript
  // through the server's Finished, and neither includes the client's own.
  const auto through_server_finished = transcript.current();
  const auto client_finished = bindings::tls_hmac::sign(
      *suite.hash, finished_key(*suite.hash, handshake.client).bytes(), through_server_finished.bytes());
  // Fresh keys start at sequence number 0, as the client's Finished is its first record under the
  // handshake secret.
  auto client_keys = RecordProtection::create(suite, handshake.client, RecordProtection::Direction::kSeal);
  ASSERT_TRUE(client_keys.has_value());
  EXPECT_EQ(v["Record_ClientFinished"],
            seal_one(*client_keys, ContentType::kHandshake, encode_finished(client_finished.bytes())));

  // Moves the schedule from the handshake secret to the master secret, where TLS 1.3 mixes in
  // zeros as no further secret exists. Without this step the next traffic secrets would still come
  // from the handshake stage.
  schedule.add_zero_secret();
  const auto application = schedule.traffic_secrets(through_server_finished.bytes());
  auto server_app = RecordProtection::create(suite, application.server, RecordProtection::Direction::kOpen);
  auto client_app = RecordProtection::create(suite, application.client, RecordProtection::Direction::kSeal);
  ASSERT_TRUE(server_app.has_value() && client_app.has_value());
  // The ticket, the application data and the close_notify share the nonces of `server_app`, so
  // they are opened in the order sent. The test for the key comes before v[], which would insert
  // an empty value for a missing one.
  if (v.contains("Record_NewSessionTicket")) {
    const auto ticket = open_one(*server_app, v["Record_NewSessionTicket"], ContentType::kHandshake);
    EXPECT_EQ(HandshakeType::kNewSessionTicket, message_type(ticket));
  }
  if (v.contains("Record_Server_AppData")) {
    EXPECT_EQ(v["Server_AppData"], open_one(*server_app, v["Record_Server_AppData"], ContentType::kApplicationData));
    EXPECT_EQ(v["Record_Client_AppData"], seal_one(*client_app, ContentType::kApplicationData, v["Client_AppData"]));
  }
  // An alert is a level and a description: 1 is warning, 0 is close_notify.
  EXPECT_EQ(Bytes({1, 0}), open_one(*server_app, v["Record_Server_CloseNotify"], ContentType::kAlert));
  // Sealed with the nonce after the client's application data, or with the first one when the
  // section has none.
  EXPECT_EQ(v["Record_Client_CloseNotify"], seal_one(*client_app, ContentType::kAlert, Bytes{1, 0}));
}

// The handshake bytes of an unprotected record, as the transcript leaves record headers out. The
// result points into `record`, which must outlive it.
std::span<const std::uint8_t> record_body(const Bytes& record) {
  return std::span<const std::uint8_t>(record).subspan(kRecordHeaderLen);
}

TEST(Tls13KeySchedule, Rfc8448SimpleHandshakeFromTheClientsSide) {
  auto v = load_handshake("Simple_1RTT_Handshake");
  ASSERT_FALSE(v.empty()) << "no [Simple_1RTT_Handshake] in " << kTranscripts;
  const auto server_hello = decode_server_hello(v["Message_ServerHello"]);
  ASSERT_TRUE(server_hello.has_value());
  // check_from_server_hello works with this suite throughout, so any other choice by the server
  // ends the test here.
  ASSERT_EQ(kTls13Aes128GcmSha256.code, server_hello->cipher_suite);
  ASSERT_TRUE(server_hello->key_share);
  // The random pool: the hello's random, then the X25519 key.
  const auto private_key = std::span<const std::uint8_t>(v["Client_RNG_Pool"]).subspan(32, 32);

  Transcript transcript;
  // The first hello goes in before the hash is known, because only the ServerHello names the
  // suite; select_hash then fixes the hash for everything added so far and later.
  transcript.add(record_body(v["Record_ClientHello_1"]));
  transcript.select_hash(*kTls13Aes128GcmSha256.hash);
  transcript.add(v["Message_ServerHello"]);
  check_from_server_hello(v, transcript, x25519(private_key, server_hello->key_share->key_exchange));
}

TEST(Tls13KeySchedule, Rfc8448HelloRetryRequestFromTheClientsSide) {
  auto v = load_handshake("HelloRetryRequest_Handshake");
  ASSERT_FALSE(v.empty()) << "no [HelloRetryRequest_Handshake] in " << kTranscripts;
  // A HelloRetryRequest has the form of a ServerHello, so the same decoder reads it and marks it
  // with `retry_request`.
  const auto retry = decode_server_hello(record_body(v["Record_HelloRetryRequest"]));
  ASSERT_TRUE(retry.has_value());
  EXPECT_TRUE(retry->retry_request);
  // 0x0017 is secp256r1. The retry asks for it, and the ServerHello's share below must be of the
  // same group.
  EXPECT_EQ(0x0017, retry->selected_group);
  EXPECT_EQ(v["HelloRetryRequest_Cookie"], retry->cookie);
  const auto server_hello = decode_server_hello(v["Message_ServerHello"]);
  ASSERT_TRUE(server_hello.has_value() && server_hello->key_share);
  EXPECT_EQ(0x0017, server_hello->key_share->group);
  // The random pool: the hello's random, the X25519 key, then the P-256 key.
  const auto private_key = std::span<const std::uint8_t>(v["Client_RNG_Pool"]).subspan(64, 32);

  Transcript transcript;
  transcript.add(record_body(v["Record_ClientHello_1"]));
  transcript.select_hash(*kTls13Aes128GcmSha256.hash);
  // After a retry, the transcript holds a message_hash message with the hash of the first hello in
  // its place. This needs the hash selected and must happen before the retry is added, or the
  // retry would be hashed into it as well.
  transcript.replace_with_message_hash();
  transcript.add(record_body(v["Record_HelloRetryRequest"]));
  transcript.add(record_body(v["Record_ClientHello_2"]));
  transcript.add(v["Message_ServerHello"]);
  check_from_server_hello(v, transcript, p256(private_key, server_hello->key_share->key_exchange));
}

}  // namespace
}  // namespace kelvo::platform::tls
