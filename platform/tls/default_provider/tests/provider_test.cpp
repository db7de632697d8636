/*
 * Tests the default provider together with the hash and HMAC bindings that the handshake relies
 * on. Expected values are published vectors where there are some; for key exchange, the two sides'
 * results are held against each other or rebuilt from the bindings. Refusals are checked by their
 * alert as well, since that is what the peer would be told. The tests share only constants and
 * small conversion helpers, so they can run in any order.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bindings/agreement.hpp"
#include "crypto/bindings/kem.hpp"
#include "crypto/bindings/signing.hpp"
#include "crypto/bindings/tls/tls_hash.hpp"
#include "crypto/bindings/tls/tls_hmac.hpp"
#include "crypto/testing/hex.hpp"
#include "platform/tls/default_provider/default_provider.hpp"

namespace kelvo::crypto::bindings {
namespace {

using testing::hex;

// A view, not a copy: the text must outlive it, as string literals do. The terminating zero is not
// included.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies into a container, because EXPECT_EQ needs operator== and std::span has none.
testing::Bytes bytes_of(std::span<const std::uint8_t> digest) { return {digest.begin(), digest.end()}; }

const char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(TlsProvider, HashForkFinishesAtTheForkAndBothContextsRunOn) {
  auto context = tls_hash::start(digest::kSha256);
  // Finishing a fork before any input gives the digest of the empty message, and the context must
  // still accept the updates that follow.
  EXPECT_EQ(hex(kSha256Empty), bytes_of(context->fork_finish().bytes()));
  context->update(text("a"));
  // Forked after "a", so each side needs its own "bc" to reach the digest of "abc". If they shared
  // state, it would have taken in "abcbc".
  auto fork = context->fork();
  context->update(text("bc"));
  fork->update(text("bc"));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(std::move(*fork).finish().bytes()));
  // fork_finish leaves the context as it was, so the finish on the next line must give the same
  // digest. finish is called on an rvalue and ends the context.
  EXPECT_EQ(hex(kSha256Abc), bytes_of(context->fork_finish().bytes()));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(std::move(*context).finish().bytes()));
  EXPECT_EQ(hex(kSha256Abc), bytes_of(tls_hash::hash(digest::kSha256, text("abc")).bytes()));
}

TEST(TlsProvider, HmacSignsAndComparesInConstantTime) {
  // RFC 4231, test case 2.
  const auto tag = tls_hmac::sign(digest::kSha256, text("Jefe"), text("what do ya want for nothing?"));
  const auto expected = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(tls_hmac::constant_time_equal(tag.bytes(), expected));
  auto flipped = expected;
  // A single bit in the last byte catches a comparison that stops early.
  flipped.back() ^= 1;
  EXPECT_FALSE(tls_hmac::constant_time_equal(tag.bytes(), flipped));
  // The first 31 bytes match a 32-byte tag, so only the length differs. on_finished relies on this
  // to refuse a shortened Finished.
  EXPECT_FALSE(tls_hmac::constant_time_equal(tag.bytes(), std::span(expected).first(31)));
}

using platform::tls::Alert;

// Unlike the overload above, this returns a view into the secret, which has to stay alive while
// the view is used.
std::span<const std::uint8_t> bytes_of(const SecretBytes& secret) { return secret.bytes(); }

TEST(TlsProvider, OffersSuitesAndGroupsInOrder) {
  const auto& algorithms = platform::tls::default_provider()->algorithms();
  // Comparing whole vectors checks the order too, so moving an entry fails the test just as
  // removing one does.
  EXPECT_EQ((std::vector<std::string>{
                "TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256",
                "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}),
            algorithms.cipher_suites);
  EXPECT_EQ((std::vector<std::string>{"X25519MLKEM768", "X25519", "secp256r1", "secp384r1"}),
            algorithms.key_exchange_groups);
}

TEST(TlsProvider, AgreesOnEachGroupAndRefusesBadShares) {
  struct Case {
    std::uint16_t group;
    std::size_t share_len;
  };
  // X25519 shares are 32 bytes. An uncompressed point is one byte and two coordinates: 1 + 2 * 32
  // = 65 for P-256 and 1 + 2 * 48 = 97 for P-384.
  for (const auto c : {Case{0x001d, 32}, Case{0x0017, 65}, Case{0x0018, 97}}) {
    SCOPED_TRACE(c.group);
    auto ours = platform::tls::default_provider()->start_key_exchange(c.group);
    // The provider can play both sides because these groups use the same form of share each way.
    // The hybrid group does not, as its server answers with a ciphertext, so it has a test of its
    // own.
    auto theirs = platform::tls::default_provider()->start_key_exchange(c.group);
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    EXPECT_EQ(c.share_len, (*ours)->public_share().size());
    auto our_secret = (*ours)->complete((*theirs)->public_share());
    auto their_secret = (*theirs)->complete((*ours)->public_share());
    ASSERT_TRUE(our_secret.has_value() && their_secret.has_value());
    EXPECT_EQ(bytes_of(*their_secret).size(), bytes_of(*our_secret).size());
    EXPECT_TRUE(std::ranges::equal(bytes_of(*their_secret), bytes_of(*our_secret)));

    // A new exchange is needed: `ours` has spent its key and would be refused for that, not for
    // the length of the share.
    auto again = platform::tls::default_provider()->start_key_exchange(c.group);
    const auto refused = (*again)->complete(std::span((*theirs)->public_share()).first(c.share_len - 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(Alert::kIllegalParameter, refused.error().alert());
  }
}

TEST(TlsProvider, HybridShareIsTheEncapsulationKeyThenX25519AndSoIsTheSecret) {
  auto client = platform::tls::default_provider()->start_key_exchange(0x11ec);
  ASSERT_TRUE(client.has_value());
  const auto share = (*client)->public_share();
  // Stops the test here if the size is wrong, since the slices at 1184 below depend on it: 1184
  // bytes of encapsulation key and 32 of X25519.
  ASSERT_EQ(1216u, share.size());
  // The server's two halves, each computed on its own.
  auto encapsulated = kem::encapsulate(kem::kMlKem768, share.first(1184));
  ASSERT_TRUE(encapsulated.has_value());
  auto server_x25519 = agreement::generate_key(AgreementAlgorithm::kX25519);
  ASSERT_TRUE(server_x25519.has_value());
  // The ciphertext goes first, 1088 bytes, then the X25519 share, giving the 1120 checked below.
  testing::Bytes server_share = encapsulated->ciphertext;
  server_share.insert(server_share.end(), server_x25519->public_key().begin(), server_x25519->public_key().end());
  ASSERT_EQ(1120u, server_share.size());
  // Consumes the server's key, so its public half had to be copied into server_share beforehand.
  auto x25519_secret = agreement::agree(*std::move(server_x25519), share.subspan(1184));
  ASSERT_TRUE(x25519_secret.has_value());

  auto secret = (*client)->complete(server_share);
  ASSERT_TRUE(secret.has_value());
  // Built in the order the exchange must use, 32 + 32 = 64 bytes. Swapped halves would fail the
  // comparison even if both were right.
  testing::Bytes expected(encapsulated->shared_secret.bytes().begin(), encapsulated->shared_secret.bytes().end());
  expected.insert(expected.end(), x25519_secret->bytes().begin(), x25519_secret->bytes().end());
  ASSERT_EQ(64u, expected.size());
  EXPECT_TRUE(std::ranges::equal(expected, bytes_of(*secret)));
}

TEST(TlsProvider, VerifiesHandshakeSignaturesBySchemeCode) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const auto key = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const auto provider = platform::tls::default_provider();
  // Shows that the key and signature are good, so each refusal below comes from the one thing its
  // case changes.
  EXPECT_TRUE(provider->verify_signature(0x0807, key, {}, signature).has_value());
  struct Case {
    std::uint16_t scheme;
    bool flip;
    Alert alert;
  };
  // The cases are a damaged signature, a scheme whose curve the key does not fit, and a code with
  // no table entry. The first two fail the check itself; the last never reaches one.
  for (const auto c : {Case{0x0807, true, Alert::kDecryptError}, Case{0x0403, false, Alert::kDecryptError},
                       Case{0x0999, false, Alert::kIllegalParameter}}) {
    // A fresh copy for each case keeps the flipped bit out of the next one.
    auto tried = signature;
    if (c.flip) tried[0] ^= 1;
    const auto refused = provider->verify_signature(c.scheme, key, {}, tried);
    ASSERT_FALSE(refused.has_value()) << c.scheme;
    EXPECT_EQ(c.alert, refused.error().alert()) << c.scheme;
  }
}

TEST(TlsProvider, ReadsTls12EcdsaSchemesAsTheHashOnTheKeysCurve) {
  // A P-256 key (RFC 6979, appendix A.2.5) signing with SHA-384, as
  // ecdsa_secp384r1_sha384 means in TLS 1.2 and not in TLS 1.3.
  auto der = hex("302502010104");
  // The length of the octet string, 32, for the scalar appended below. The sequence length 0x25 is
  // 37: 3 bytes of version, 2 of octet string header and the 32 of scalar.
  der.push_back(0x20);
  const auto scalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  der.insert(der.end(), scalar.begin(), scalar.end());
  const auto key = EcdsaPrivateKey::from_sec1(verification::kEcdsaP256Sha384Asn1, der);
  ASSERT_TRUE(key.has_value());
  const auto signature = key->sign(text("sample"));
  ASSERT_TRUE(signature.has_value());
  testing::Bytes tried(signature->bytes().begin(), signature->bytes().end());
  const auto provider = platform::tls::default_provider();
  // The same signature is tried three ways. TLS 1.2 finds P-256 with SHA-384 under 0x0503; TLS 1.3
  // expects a P-384 key for that code; 0x0403 has the right curve but hashes with SHA-256.
  EXPECT_TRUE(provider->verify_tls12_signature(0x0503, key->public_key(), text("sample"), tried).has_value());
  EXPECT_FALSE(provider->verify_signature(0x0503, key->public_key(), text("sample"), tried).has_value());
  EXPECT_FALSE(provider->verify_tls12_signature(0x0403, key->public_key(), text("sample"), tried).has_value());
  // The last byte belongs to the second integer of the ASN.1 signature, so the encoding stays well
  // formed and the check itself has to fail.
  tried.back() ^= 1;
  const auto refused = provider->verify_tls12_signature(0x0503, key->public_key(), text("sample"), tried);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Alert::kDecryptError, refused.error().alert());
}

}  // namespace
}  // namespace kelvo::crypto::bindings
