/*
 * Checks the TLS 1.3 record path beneath the handshake: RecordReader cuts a byte stream into
 * records, RecordProtection seals and opens them, and HandshakeJoiner rebuilds handshake messages
 * from record contents. The sealing and opening keys come from one fixed secret, so a record put
 * together by hand opens under keys derived separately by the code under test. Refusals are
 * compared by their alert, whether the reader or the opening step raises them. Records must be
 * opened in the order they were sealed, because the nonce moves on with each one.
 */
#include "platform/tls/record.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crypto/bindings/aead.hpp"
#include "platform/tls/key_schedule.hpp"
#include "platform/tls/record_protection.hpp"

namespace kelvo::platform::tls {
namespace {

namespace bindings = crypto::bindings;
using Bytes = std::vector<std::uint8_t>;

// raw_record names the ChaCha20-Poly1305 AEAD itself, so another suite here needs a change there
// too.
const CipherSuite& kSuite = kTls13ChaCha20Poly1305Sha256;

Secret traffic_secret() {
  Secret secret(32);
  for (std::size_t i = 0; i < 32; ++i) secret.bytes()[i] = static_cast<std::uint8_t>(i);
  return secret;
}

// The first record under traffic_secret() with any inner plaintext, sealed
// without the record layer's own checks.
Bytes raw_record(const Bytes& inner, bool break_tag = false) {
  // Derives key and iv as the record layer must for the same secret; a different label or length
  // would make even the good record fail its tag.
  Bytes key(kSuite.key_len);
  bindings::AeadNonce nonce{};
  expand_label(*kSuite.hash, traffic_secret().bytes(), "key", {}, key);
  // TLS 1.3 XORs the iv with the record's sequence number. That number is 0 for the first record,
  // so the iv serves as the nonce unchanged, and only a first record can be made here.
  expand_label(*kSuite.hash, traffic_secret().bytes(), "iv", {}, nonce);
  auto aead = bindings::AeadKey::create(bindings::kAeadChaCha20Poly1305, key);
  // The length counts the tag: an inner plaintext of 3 bytes gives 3 + 16 = 19. The header is also
  // the additional data, so it has to be final before sealing.
  const auto header = record_header(ContentType::kApplicationData, inner.size() + bindings::kAeadTagLen);
  Bytes record(header.begin(), header.end());
  record.insert(record.end(), inner.begin(), inner.end());
  // Encrypts the bytes after the header in place and hands the tag back, which is why the tag is
  // appended only afterwards.
  const auto tag = aead->seal_detached_tag(nonce, header, std::span(record).subspan(kRecordHeaderLen));
  record.insert(record.end(), tag->begin(), tag->end());
  if (break_tag) record.back() ^= 1;
  return record;
}

struct OpenCase {
  std::string name;
  Bytes record;
  std::optional<Alert> refusal;  // none: opens to "hi" as application data
};

class Tls13Record : public ::testing::Test {};

// Five header bytes with no body, the length in big-endian order: 258 becomes 1, 2. A case that
// announces a body passes only if the reader refuses on the header alone, since waiting for the
// body would yield no record.
Bytes header_only(std::uint8_t type, std::size_t length) {
  return {type, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

void check_open(const OpenCase& c) {
  RecordReader reader;
  reader.feed(c.record);
  auto record = reader.next();
  auto keys = RecordProtection::create(kSuite, traffic_secret(), RecordProtection::Direction::kOpen);
  ASSERT_TRUE(keys.has_value());
  // The reader itself refused. That is right only for a case that expects a refusal, and then the
  // alert must match.
  if (!record) {
    ASSERT_TRUE(c.refusal);
    EXPECT_EQ(*c.refusal, record.error().alert());
    return;
  }
  // An empty optional would mean the reader still waits for bytes; each case must give either an
  // error or a whole record.
  ASSERT_TRUE(record->has_value());
  auto opened = keys->open(**record);
  if (!c.refusal) {
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(ContentType::kApplicationData, opened->first);
    EXPECT_EQ((Bytes{'h', 'i'}), Bytes(opened->second.begin(), opened->second.end()));
    return;
  }
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(*c.refusal, opened.error().alert()) << opened.error().to_string();
}

TEST_F(Tls13Record, OpensOrRefusesWithTheAlert) {
  // An inner plaintext is content, one type byte, then zero padding. The type is the last non-zero
  // byte, so "hi", 23, 0, 0, 0 opens to "hi", and five zeros hold no type at all. In the
  // over-limit case the last 23 is the type, which leaves kMaxPlaintextLen + 1 bytes of content,
  // one too many.
  const std::vector<OpenCase> cases = {
      OpenCase{"padding_stripped", raw_record({'h', 'i', 23, 0, 0, 0}), std::nullopt},
      OpenCase{"all_zero_inner_plaintext", raw_record(Bytes(5, 0)), Alert::kUnexpectedMessage},
      OpenCase{"unknown_inner_type", raw_record({'h', 'i', 99}), Alert::kUnexpectedMessage},
      OpenCase{"inner_plaintext_over_the_limit", raw_record(Bytes(kMaxPlaintextLen + 2, 23)), Alert::kRecordOverflow},
      OpenCase{"broken_tag", raw_record({'h', 'i', 23}, true), Alert::kBadRecordMac},
      OpenCase{"ciphertext_over_the_limit", header_only(23, kMaxCiphertextLen + 1), Alert::kRecordOverflow},
      OpenCase{"unknown_outer_type", header_only(99, 1), Alert::kUnexpectedMessage},
      OpenCase{"unprotected_handshake", header_only(22, 0), Alert::kUnexpectedMessage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_open(c);
  }
}

TEST_F(Tls13Record, SealedRecordsOpenInOrderWithPadding) {
  auto seal = RecordProtection::create(kSuite, traffic_secret(), RecordProtection::Direction::kSeal);
  auto open = RecordProtection::create(kSuite, traffic_secret(), RecordProtection::Direction::kOpen);
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(seal->seal(ContentType::kHandshake, Bytes{1, 2, 3}, wire, 7).has_value());
  ASSERT_TRUE(seal->seal(ContentType::kApplicationData, Bytes(kMaxPlaintextLen, 'x'), wire).has_value());
  // The refused call must add no record to `wire`; the last check of this test finds nothing after
  // the second record.
  EXPECT_FALSE(seal->seal(ContentType::kApplicationData, Bytes(kMaxPlaintextLen + 1, 'x'), wire).has_value());
  RecordReader reader;
  // Ten bytes hold the 5-byte header and part of the body, so the reader must keep them and wait
  // for the rest.
  reader.feed(std::span(wire).first(10));
  EXPECT_FALSE(reader.next()->has_value());
  reader.feed(std::span(wire).subspan(10));
  auto first = reader.next();
  auto opened = open->open(**first);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ContentType::kHandshake, opened->first);
  EXPECT_EQ((Bytes{1, 2, 3}), Bytes(opened->second.begin(), opened->second.end()));
  auto second = reader.next();
  opened = open->open(**second);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(kMaxPlaintextLen, opened->second.size());
  EXPECT_FALSE(reader.next()->has_value());
}

TEST_F(Tls13Record, HandshakeMessagesSplitOverRecordsAndSeveralInOne) {
  // A message starts with its type and a 24-bit length, here 5. The cuts at 2 and 6 bytes fall
  // inside that header and inside the body, so the joiner has to wait in both places.
  const Bytes first = {20, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'};
  const Bytes second = {24, 0, 0, 1, 0};
  const Bytes third = {4, 0, 0, 2, 'x', 'y'};
  HandshakeJoiner joiner;
  // The first message over three records, then the next two in one.
  joiner.feed(std::span(first).first(2));
  EXPECT_FALSE(joiner.next()->has_value());
  joiner.feed(std::span(first).subspan(2, 4));
  EXPECT_FALSE(joiner.next()->has_value());
  EXPECT_TRUE(joiner.has_partial());
  joiner.feed(std::span(first).subspan(6));
  EXPECT_EQ(first, joiner.next()->value());
  Bytes both = second;
  both.insert(both.end(), third.begin(), third.end());
  joiner.feed(both);
  EXPECT_EQ(second, joiner.next()->value());
  EXPECT_EQ(third, joiner.next()->value());
  EXPECT_FALSE(joiner.has_partial());
  // Announces a body of 0xffffff bytes. The joiner must refuse on the length alone instead of
  // collecting up to 16 MiB.
  joiner.feed(Bytes{11, 0xff, 0xff, 0xff});
  ASSERT_FALSE(joiner.next().has_value());
}

}  // namespace
}  // namespace kelvo::platform::tls
