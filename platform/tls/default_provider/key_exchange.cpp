/*
 * Creates a fresh key pair for a TLS group and later turns the peer's share into the shared
 * secret. start_key_exchange chooses the plain or the hybrid exchange and returns it with its keys
 * already made. The caller sends public_share and then passes the server's share to complete,
 * which uses up the (EC)DH private key, so a second agreement is refused. Failed generation gives
 * an internal error, a bad peer share an illegal parameter.
 */
#include "platform/tls/default_provider/key_exchange.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/bindings/agreement.hpp"
#include "crypto/bindings/kem.hpp"
#include "platform/tls/names.hpp"

namespace kelvo::platform::tls {

// The provider is written in the bindings' terms throughout.
using namespace crypto::bindings;


namespace {

auto bad_share() { return refuse(Alert::kIllegalParameter, "server's key share is not valid for its group"); }

// Ephemeral (EC)DH over one agreement algorithm.
class AgreementExchange final : public KeyExchange {
 public:
  // share_ is copied from `key` before key_ moves it away. Members are initialised in order of
  // declaration, so share_ must stay declared above key_.
  AgreementExchange(std::uint16_t group, KxPrivateKey key)
      : group_(group), share_(key.public_key().begin(), key.public_key().end()), key_(std::move(key)) {}

  // KeyExchange
  std::uint16_t group() const override { return group_; }
  std::span<const std::uint8_t> public_share() const override { return share_; }
  TlsResult<SecretBytes> complete(std::span<const std::uint8_t> peer_share) override {
    // Ours and theirs have the same form: X25519's 32 bytes or an
    // uncompressed point.
    if (!key_ || peer_share.size() != share_.size()) return bad_share();
    // Empties key_ before the agreement runs, so the key is spent even if that fails. A share of
    // the wrong length is turned away earlier and leaves the key in place.
    auto secret = agreement::agree(*std::exchange(key_, std::nullopt), peer_share);
    if (!secret) return bad_share();
    return *std::move(secret);
  }

 private:
  std::uint16_t group_;
  std::vector<std::uint8_t> share_;
  std::optional<KxPrivateKey> key_;
};

// X25519MLKEM768: our share is the encapsulation key then X25519's; the
// server's the ciphertext then X25519's; the secret ML-KEM's then X25519's.
class HybridExchange final : public KeyExchange {
 public:
  HybridExchange(KemPrivateKey kem_key, std::vector<std::uint8_t> encapsulation_key, KxPrivateKey x25519)
      : kem_key_(std::move(kem_key)), share_(std::move(encapsulation_key)), x25519_(std::move(x25519)) {
    // Reads the member, since the parameter has been moved from. The share comes to 1184 + 32 =
    // 1216 bytes.
    share_.insert(share_.end(), x25519_->public_key().begin(), x25519_->public_key().end());
  }

  // KeyExchange
  std::uint16_t group() const override { return group::kX25519MlKem768; }
  std::span<const std::uint8_t> public_share() const override { return share_; }
  TlsResult<SecretBytes> complete(std::span<const std::uint8_t> peer_share) override {
    const std::size_t ciphertext_len = kem::kMlKem768.ciphertext_len;
    // The server's share must be exactly 1088 + 32 = 1120 bytes, so both slices below are in
    // range.
    if (!x25519_ || peer_share.size() != ciphertext_len + 32) return bad_share();
    // ML-KEM does not report a corrupted ciphertext of the right length: it yields an unrelated
    // secret, and the handshake then fails when the keys disagree.
    auto kem_secret = kem::decapsulate(kem_key_, peer_share.first(ciphertext_len));
    auto x25519_secret = agreement::agree(*std::exchange(x25519_, std::nullopt), peer_share.subspan(ciphertext_len));
    if (!kem_secret || !x25519_secret) return bad_share();
    // The order is part of the key derivation: 32 bytes from ML-KEM, then 32 from X25519, 64 in
    // all.
    kem_secret->append(x25519_secret->bytes());
    return *std::move(kem_secret);
  }

 private:
  KemPrivateKey kem_key_;
  std::vector<std::uint8_t> share_;
  std::optional<KxPrivateKey> x25519_;
};

// The hybrid group also gives nullopt here; start_key_exchange handles it before asking.
std::optional<AgreementAlgorithm> agreement_for(std::uint16_t code) {
  switch (code) {
    case group::kX25519:
      return AgreementAlgorithm::kX25519;
    case group::kSecp256r1:
      return AgreementAlgorithm::kEcdhP256;
    case group::kSecp384r1:
      return AgreementAlgorithm::kEcdhP384;
    default:
      return std::nullopt;
  }
}

auto key_generation_failed() { return refuse(Alert::kInternalError, "key share generation failed"); }

}  // namespace

TlsResult<std::unique_ptr<KeyExchange>> start_key_exchange(std::uint16_t code) {
  if (code == group::kX25519MlKem768) {
    auto kem_key = kem::generate_key(kem::kMlKem768);
    if (!kem_key) return key_generation_failed();
    auto encapsulation_key = kem_key->public_key();
    auto x25519 = agreement::generate_key(AgreementAlgorithm::kX25519);
    if (!encapsulation_key || !x25519) return key_generation_failed();
    return std::make_unique<HybridExchange>(*std::move(kem_key), *std::move(encapsulation_key), *std::move(x25519));
  }
  const auto algorithm = agreement_for(code);
  // An internal error, because the group asked for is the client's own choice and not the peer's.
  // The format pads to four hex digits, so code 25 reads 0x0019.
  if (!algorithm) return refuse(Alert::kInternalError, fmt::format("no key exchange for group {:#06x}", code));
  auto key = agreement::generate_key(*algorithm);
  if (!key) return key_generation_failed();
  return std::make_unique<AgreementExchange>(code, *std::move(key));
}

}  // namespace kelvo::platform::tls
