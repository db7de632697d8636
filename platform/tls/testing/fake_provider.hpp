// Stand-ins for the crypto provider and the certificate verifier, for tests
// of the handshake logic: a key exchange whose secret is a hash of both
// shares and a "signature" that is a hash of key and message. No security.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/tls/provider.hpp"

namespace kelvo::platform::tls::testing {

using Bytes = std::vector<std::uint8_t>;

// The shared secret of the stand-in key exchange.
Bytes fake_shared_secret(std::span<const std::uint8_t> client_share, std::span<const std::uint8_t> server_share);
// The stand-in signature by `public_key`; the stand-in verifier takes a
// certificate's bytes as its public key.
Bytes fake_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message);
// A share of the stand-in key exchange: random bytes.
Bytes fake_share();

// Every suite and the four groups of the default provider, and
// ed25519, ecdsa_secp256r1_sha256 and rsa_pkcs1_sha256.
class FakeProvider final : public CryptoProvider {
 public:
  FakeProvider();

  // CryptoProvider
  const ProviderAlgorithms& algorithms() const override { return algorithms_; }
  TlsResult<std::unique_ptr<KeyExchange>> start_key_exchange(std::uint16_t group) const override;
  TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) const override;
  TlsResult<void> fill_random(std::span<std::uint8_t> out) const override;

 private:
  ProviderAlgorithms algorithms_;
};

// Accepts exactly one end-entity certificate, whose public key is its own
// bytes; refuses others with `refusal`.
class PinnedVerifier final : public CertificateVerifier {
 public:
  explicit PinnedVerifier(Bytes pinned, Alert refusal = Alert::kBadCertificate)
      : pinned_(std::move(pinned)), refusal_(refusal) {}

  // CertificateVerifier
  TlsResult<Bytes> verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                 std::string_view server_name) const override;

 private:
  Bytes pinned_;
  Alert refusal_;
};

}  // namespace kelvo::platform::tls::testing
