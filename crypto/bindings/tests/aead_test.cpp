// AEAD, TLS record and header-protection keys. The tests act as the TLS
// record layer: TLS 1.3 nonces are the IV with the sequence number XORed
// into its last eight bytes, TLS 1.2 nonces a 4-byte salt and an 8-byte
// explicit part.
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "crypto/bindings/aead.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/vectors.hpp"

namespace {

using kelvo::crypto::bindings::AeadAlgorithm;
using kelvo::crypto::bindings::AeadKey;
using kelvo::crypto::bindings::AeadKind;
using kelvo::crypto::bindings::AeadNonce;
using kelvo::crypto::bindings::HeaderProtectionKind;
using kelvo::crypto::bindings::kAeadAes128Gcm;
using kelvo::crypto::bindings::kAeadAes256Gcm;
using kelvo::crypto::bindings::kAeadChaCha20Poly1305;
using kelvo::crypto::bindings::SecretBytes;
using kelvo::crypto::bindings::TlsVersion;
using kelvo::crypto::bindings::Unspecified;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::parse_vectors;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::VectorSchema;
namespace aead = kelvo::crypto::bindings::aead;
namespace cipher = kelvo::crypto::bindings::cipher;

// Tests that loop over this vector state rules common to the three algorithms; the TLS tests pick
// theirs by numeric id instead.
const std::vector<const AeadAlgorithm*> kAlgorithms = {&kAeadAes128Gcm, &kAeadAes256Gcm, &kAeadChaCha20Poly1305};

// Takes the leading bytes and ignores the rest. The input must hold at least nonce.size() bytes,
// since copy_n does no bounds check.
AeadNonce nonce_of(const Bytes& bytes) {
  AeadNonce nonce{};
  std::copy_n(bytes.begin(), nonce.size(), nonce.begin());
  return nonce;
}

// TLS 1.3: the sequence number, big-endian, XORed into the IV's last bytes.
AeadNonce tls13_nonce(const Bytes& iv, std::uint64_t sequence) {
  AeadNonce nonce = nonce_of(iv);
  // Sequence 0x0102 XORs 0x02 into nonce[11] and 0x01 into nonce[10]; the last round reaches
  // nonce[4]. Sequence 0 gives back the IV itself.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

// TLS 1.2: the salt, then key-block bytes XORed with the sequence number.
AeadNonce tls12_nonce(const Bytes& salt_and_explicit, std::uint64_t sequence) {
  // The same XOR serves here because it touches only bytes 4 to 11, which leaves the 4-byte salt
  // in front as it is.
  return tls13_nonce(salt_and_explicit, sequence);
}

// Reads a vector file from the test source directory. A parse failure is recorded but does not
// stop the test, and the caller gets an empty vector, so callers assert the record count before
// they index into it.
std::vector<kelvo::crypto::testing::VectorRecord> vectors_beside(const std::string& name,
                                                                const VectorSchema& schema) {
  std::ifstream file(std::string(kelvo::build_paths::kTestSourceDir) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  auto records = parse_vectors(text.str(), schema);
  // The streamed part runs only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(records.has_value()) << records.error();
  return records.value_or(std::vector<kelvo::crypto::testing::VectorRecord>{});
}

TEST(QizLcBindingsAead, KeyAndTagLengthsOutsideTheAlgorithmAreUnspecified) {
  for (const AeadAlgorithm* algorithm : kAlgorithms) {
    SCOPED_TRACE(int{algorithm->id});
    // One byte to either side of the right length, and nothing at all: for a 16-byte key that is
    // 15, 17 and 0.
    for (std::size_t len : {algorithm->key_len - 1, algorithm->key_len + 1, std::size_t{0}}) {
      EXPECT_EQ(AeadKey::create(*algorithm, Bytes(len, 1)).error(), Unspecified{});
    }
    // Only 16-byte tags: the operations always append and split 16.
    for (std::size_t tag_len : {0, 12, 17}) {
      // The key length is right here, so the tag length alone causes the refusal.
      EXPECT_EQ(AeadKey::create(*algorithm, Bytes(algorithm->key_len, 1), tag_len).error(), Unspecified{});
    }
  }
  // The AES-128 init function is called directly with a valid tag length, to show that it checks
  // the key length itself and does not lean on AeadKey::create.
  EXPECT_EQ(aead::aes_128_gcm_init(Bytes(15, 0), 16).error(), Unspecified{});
  EXPECT_EQ(aead::aes_128_gcm_init(Bytes(17, 0), 16).error(), Unspecified{});
}

// For each length the test seals behind a header, opens the result, seals again with a detached
// tag, and then opens damaged copies. The sealed buffer stays untouched after the first step, so
// it serves as the reference that later steps copy from.
TEST(QizLcBindingsAead, SealAndOpenInPlaceEveryAlgorithm) {
  std::mt19937_64 rng(103);
  for (const AeadAlgorithm* algorithm : kAlgorithms) {
    SCOPED_TRACE(int{algorithm->id});
    const auto key = AeadKey::create(*algorithm, random_bytes(rng, algorithm->key_len));
    ASSERT_TRUE(key.has_value());
    const AeadNonce nonce = nonce_of(random_bytes(rng, 12));
    const Bytes ad = random_bytes(rng, 5);
    // Covers no plaintext, a single byte, exactly one 16-byte block, and 100 bytes, which is six
    // blocks and a partial one of 4 bytes.
    for (std::size_t len : {0, 1, 16, 100}) {
      SCOPED_TRACE(len);
      const Bytes header = {23, 3, 3, 0, 0};
      const Bytes plaintext = random_bytes(rng, len);
      SecretBytes buffer(header);
      buffer.append(plaintext);
      // The last argument is the offset where the plaintext starts, so the 5 bytes before it must
      // come through unchanged. The additional data is the separate ad value, not this header.
      ASSERT_TRUE(key->seal_append_tag(nonce, ad, buffer, header.size()).has_value());
      ASSERT_EQ(buffer.size(), header.size() + len + 16);
      EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().begin() + 5), header);

      // Opening works in place and overwrites its input, so it gets a copy without the header.
      Bytes sealed(buffer.bytes().begin() + 5, buffer.bytes().end());
      const auto opened = key->open(nonce, ad, sealed);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);

      // Detached tags are the same bytes.
      Bytes detached = plaintext;
      // Encrypts detached in place and returns the tag apart from it. Key, nonce, additional data
      // and plaintext are all the same as before, so ciphertext followed by tag must match the
      // appended form byte for byte.
      const auto tag = key->seal_detached_tag(nonce, ad, detached);
      ASSERT_TRUE(tag.has_value());
      detached.insert(detached.end(), tag->begin(), tag->end());
      EXPECT_EQ(detached, Bytes(buffer.bytes().begin() + 5, buffer.bytes().end()));

      // A flipped bit anywhere fails and leaves zeros.
      for (std::size_t at = 0; at < sealed.size(); at += 7) {
        Bytes forged(buffer.bytes().begin() + 5, buffer.bytes().end());
        forged[at] ^= 0x10;
        EXPECT_EQ(key->open(nonce, ad, forged).error(), Unspecified{});
        // Only the first len bytes, where plaintext would have appeared, have to be zero; nothing
        // is asserted about the tag bytes behind them.
        EXPECT_EQ(Bytes(forged.begin(), forged.begin() + len), Bytes(len, 0));
      }
      Bytes other_nonce_copy(buffer.bytes().begin() + 5, buffer.bytes().end());
      AeadNonce other_nonce = nonce;
      // Changes a byte that the sequence number never reaches in the TLS nonces, so the whole
      // nonce is shown to matter.
      other_nonce[0] ^= 1;
      EXPECT_EQ(key->open(other_nonce, ad, other_nonce_copy).error(), Unspecified{});
    }
    // One byte less than a tag, so there is nothing to split into ciphertext and tag; the call
    // must return an error.
    Bytes short_buffer(15, 0);
    EXPECT_EQ(key->open(nonce, ad, short_buffer).error(), Unspecified{});
  }
}

TEST(QizLcBindingsAead, Rfc9001ChaCha20Poly1305Packet) {
  const auto records =
      vectors_beside("rfc9001_chacha20_poly1305.txt", VectorSchema{{"COUNT", "KEY", "NONCE", "AAD", "PT", "SEALED"}, {}, {}, {}});
  // Guards records[0] below, as a file that failed to parse yields no records.
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  const auto key = AeadKey::create(kAeadChaCha20Poly1305, r.bytes("KEY"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind(), AeadKind::kChaCha20Poly1305);
  SecretBytes buffer(r.bytes("PT"));
  // Without an offset argument the whole buffer is sealed from its first byte, and the result is
  // compared with ciphertext and tag joined.
  ASSERT_TRUE(key->seal_append_tag(nonce_of(r.bytes("NONCE")), r.bytes("AAD"), buffer).has_value());
  EXPECT_EQ(Bytes(buffer.bytes().begin(), buffer.bytes().end()), r.bytes("SEALED"));
}

// A key made by tls_key_init without a protocol is a sealing key that follows the sequence numbers
// in its nonces. Each case seals sequences 0, 1 and 2 and then tries 1 again, which must be
// refused. Every case needs a fresh key, because the key remembers how far it has come.
TEST(QizLcBindingsAead, TlsSealKeysTakeRecordsInOrder) {
  std::mt19937_64 rng(13);
  struct Case {
    const char* name;
    AeadNonce (*nonce)(const Bytes&, std::uint64_t);
  };
  for (const Case c : {Case{"TLS 1.3", tls13_nonce}, Case{"TLS 1.2", tls12_nonce}}) {
    for (std::uint8_t id : {0, 2}) {
      SCOPED_TRACE(std::string(c.name) + " id " + std::to_string(id));
      const auto key = aead::tls_key_init(id, random_bytes(rng, id == 0 ? 16 : 32));
      ASSERT_TRUE(key.has_value());
      // The kind and protocol are the TLS 1.3 ones for both nonce shapes, since this form of
      // tls_key_init is never told which version the caller speaks.
      EXPECT_EQ(key->kind(), id == 0 ? AeadKind::kAes128GcmTls13 : AeadKind::kAes256GcmTls13);
      EXPECT_EQ(key->protocol(), TlsVersion::kTls13);
      const Bytes iv = random_bytes(rng, 12);
      for (std::uint64_t sequence : {0, 1, 2}) {
        SecretBytes buffer(random_bytes(rng, 20));
        EXPECT_TRUE(key->seal_append_tag(c.nonce(iv, sequence), {}, buffer).has_value()) << sequence;
      }
      SecretBytes again(random_bytes(rng, 20));
      // Sequence 1 comes after 2 has been used, so sealing would repeat a nonce. The unchanged
      // size of 20 shows that no tag was appended on failure.
      EXPECT_EQ(key->seal_append_tag(c.nonce(iv, 1), {}, again).error(), Unspecified{});
      EXPECT_EQ(again.size(), 20u);
    }
  }
  // A 32-byte key suits id 2, so here the unknown id is what fails; on the next line id 0 is known
  // but takes 16 bytes.
  EXPECT_EQ(aead::tls_key_init(5, Bytes(32, 0)).error(), Unspecified{});
  EXPECT_EQ(aead::tls_key_init(0, Bytes(32, 0)).error(), Unspecified{});
}

// The three-argument tls_key_init makes opening keys for a named protocol. Each row checks the
// reported kind and protocol, then opens a record sealed by the two-argument form with the same
// key bytes.
TEST(QizLcBindingsAead, TlsOpenKeysOfEachProtocol) {
  std::mt19937_64 rng(79);
  struct Case {
    std::uint8_t id;
    TlsVersion protocol;
    AeadKind kind;
  };
  const Case cases[] = {
      {0, TlsVersion::kTls12, AeadKind::kAes128GcmTls12},
      {0, TlsVersion::kTls13, AeadKind::kAes128GcmTls13},
      {2, TlsVersion::kTls12, AeadKind::kAes256GcmTls12},
      {2, TlsVersion::kTls13, AeadKind::kAes256GcmTls13},
  };
  for (const Case& c : cases) {
    const Bytes key_bytes = random_bytes(rng, c.id == 0 ? 16 : 32);
    const auto open_key = aead::tls_key_init(c.id, c.protocol, key_bytes);
    ASSERT_TRUE(open_key.has_value());
    EXPECT_EQ(open_key->kind(), c.kind);
    EXPECT_EQ(open_key->protocol(), c.protocol);
    // What a sealing key made for the same bytes seals, it opens.
    const auto seal_key = aead::tls_key_init(c.id, key_bytes);
    // This key is a TLS 1.3 one even in the TLS 1.2 rows. The record still opens there, because
    // the protocol changes the rules for nonces and not the AES-GCM output.
    ASSERT_TRUE(seal_key.has_value());
    const Bytes iv = random_bytes(rng, 12);
    const Bytes plaintext = random_bytes(rng, 33);
    SecretBytes buffer(plaintext);
    ASSERT_TRUE(seal_key->seal_append_tag(tls13_nonce(iv, 0), {}, buffer).has_value());
    const auto opened = open_key->open(tls13_nonce(iv, 0), {}, buffer.bytes());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
  }
  EXPECT_EQ(aead::tls_key_init(0, TlsVersion::kTls13, Bytes(15, 0)).error(), Unspecified{});
}

TEST(QizLcBindingsHeaderProtection, Rfc9001Masks) {
  const auto records = vectors_beside("rfc9001_header_protection.txt", VectorSchema{{"COUNT", "HP", "SAMPLE", "MASK"}, {}, {}, {}});
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    const Bytes hp = r.bytes("HP");
    // The key length picks the cipher: 16 bytes means AES-128, and any other length goes to
    // ChaCha20, which itself refuses a wrong one.
    const auto key = hp.size() == 16 ? cipher::aes_key_new(HeaderProtectionKind::kAes128, hp)
                                     : cipher::chacha20_key_new(hp);
    ASSERT_TRUE(key.has_value());
    const auto mask = key->mask(r.bytes("SAMPLE"));
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(Bytes(mask->begin(), mask->end()), r.bytes("MASK"));
  }
}

TEST(QizLcBindingsHeaderProtection, BadLengthsAreUnspecified) {
  EXPECT_EQ(cipher::aes_key_new(HeaderProtectionKind::kAes128, Bytes(15, 0)).error(), Unspecified{});
  // 16 bytes would do for AES-128, so the length is checked against the requested kind and not
  // against a list of AES sizes.
  EXPECT_EQ(cipher::aes_key_new(HeaderProtectionKind::kAes256, Bytes(16, 0)).error(), Unspecified{});
  // The length is right for ChaCha20, yet the AES constructor must refuse the kind; those keys
  // come from chacha20_key_new.
  EXPECT_EQ(cipher::aes_key_new(HeaderProtectionKind::kChaCha20, Bytes(32, 0)).error(), Unspecified{});
  EXPECT_EQ(cipher::chacha20_key_new(Bytes(31, 0)).error(), Unspecified{});
  const auto key = cipher::aes_key_new(HeaderProtectionKind::kAes256, Bytes(32, 7));
  ASSERT_TRUE(key.has_value());
  // A sample must be exactly 16 bytes: a longer one is refused, not cut short.
  for (std::size_t len : {0, 15, 17}) {
    EXPECT_EQ(key->mask(Bytes(len, 0)).error(), Unspecified{});
  }
}

TEST(QizLcBindingsHeaderProtection, MovedFromKeyIsWiped) {
  auto key = cipher::chacha20_key_new(Bytes(32, 0x5a));
  ASSERT_TRUE(key.has_value());
  const Bytes sample(16, 3);
  const auto before = key->mask(sample);
  // Moves the key out of the result, not the result itself, so key still holds a value and can be
  // asked for a mask below.
  auto moved = std::move(*key);
  EXPECT_EQ(moved.mask(sample), before);
  // The source now masks with an all-zero key.
  const auto zero_key = cipher::chacha20_key_new(Bytes(32, 0));
  EXPECT_EQ(key->mask(sample), zero_key->mask(sample));
}

}  // namespace
