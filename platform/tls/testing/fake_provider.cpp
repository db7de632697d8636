/*
 * Replaces the handshake's cryptography with SHA-256 hashes of public inputs, so that both ends of
 * a test can compute the same values. A key exchange hashes the two shares and a signature hashes
 * key, then message; checking one recomputes it and compares. PinnedVerifier hands back the
 * certificate itself as the public key, so a peer must sign with its certificate bytes. Random
 * bytes still come from the crypto bindings.
 */
#include "platform/tls/testing/fake_provider.hpp"

#include "crypto/bindings/rand.hpp"
#include "crypto/bindings/tls/tls_hash.hpp"
#include "crypto/bindings/tls/tls_hmac.hpp"

namespace kelvo::platform::tls::testing {

namespace bindings = crypto::bindings;

namespace {

// The parts are hashed as one stream without a separator: their order matters, but {1, 2} with {3}
// gives the same digest as {1} with {2, 3}.
Bytes hash_of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  auto context = bindings::tls_hash::start(bindings::digest::kSha256);
  context->update(first);
  context->update(second);
  const auto digest = std::move(*context).finish();
  return {digest.bytes().begin(), digest.bytes().end()};
}

class FakeKeyExchange final : public KeyExchange {
 public:
  // The group is only reported back; the share is 32 bytes whatever the group.
  explicit FakeKeyExchange(std::uint16_t group) : group_(group), share_(fake_share()) {}

  // KeyExchange
  std::uint16_t group() const override { return group_; }
  std::span<const std::uint8_t> public_share() const override { return share_; }
  TlsResult<bindings::SecretBytes> complete(std::span<const std::uint8_t> peer_share) override {
    if (peer_share.size() != share_.size()) return refuse(Alert::kIllegalParameter, "key share of the wrong size");
    // The own share goes in first, as the client's, so this object plays the client side. A server
    // must also pass the client's share first to reach the same secret.
    return bindings::SecretBytes(fake_shared_secret(share_, peer_share));
  }

 private:
  std::uint16_t group_;
  Bytes share_;
};

}  // namespace

Bytes fake_shared_secret(std::span<const std::uint8_t> client_share, std::span<const std::uint8_t> server_share) {
  return hash_of(client_share, server_share);
}

Bytes fake_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message) {
  return hash_of(public_key, message);
}

Bytes fake_share() {
  Bytes share(32);
  // The return type has no room for an error, so without random bytes the share is 32 sevens,
  // still of the size complete() accepts.
  if (!bindings::rand::fill(share)) share.assign(32, 7);
  return share;
}

FakeProvider::FakeProvider()
    : algorithms_{{"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256",
                   "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                   "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                   "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
                  {"X25519MLKEM768", "X25519", "secp256r1", "secp384r1"},
                  {"ed25519", "ecdsa_secp256r1_sha256", "rsa_pkcs1_sha256"}} {}

TlsResult<std::unique_ptr<KeyExchange>> FakeProvider::start_key_exchange(std::uint16_t group) const {
  return std::make_unique<FakeKeyExchange>(group);
}

// The scheme is ignored: one hash serves for all of them.
TlsResult<void> FakeProvider::verify_signature(std::uint16_t, std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> signature) const {
  if (!bindings::tls_hmac::constant_time_equal(signature, fake_signature(public_key, message))) {
    return refuse(Alert::kDecryptError, "bad signature");
  }
  return {};
}

TlsResult<void> FakeProvider::fill_random(std::span<std::uint8_t> out) const {
  if (!bindings::rand::fill(out)) return refuse(Alert::kInternalError, "no random bytes");
  return {};
}

TlsResult<Bytes> PinnedVerifier::verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                               std::string_view) const {
  // The chain must hold at least one certificate. Only the first is compared; the rest and the
  // server name play no part.
  if (chain.front() != pinned_) return refuse(refusal_, "server certificate is not the pinned one");
  return pinned_;
}

}  // namespace kelvo::platform::tls::testing
