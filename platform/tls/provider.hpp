// What the TLS client needs from a crypto library: its algorithms by IANA
// name, key exchange, signature verification and randomness; and the
// certificate verifier it hands the server's chain to.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bindings/secret.hpp"
#include "platform/tls/alert.hpp"

namespace kelvo::platform::tls {

// A provider's algorithms, in preference order, by IANA names: cipher suites
// ("TLS13_AES_128_GCM_SHA256"), groups ("X25519") and signature schemes
// ("ecdsa_secp256r1_sha256").
struct ProviderAlgorithms {
  std::vector<std::string> cipher_suites;
  std::vector<std::string> key_exchange_groups;
  std::vector<std::string> signature_algorithms;

  friend bool operator==(const ProviderAlgorithms&, const ProviderAlgorithms&) = default;
};

// One side of a key exchange; its private key dies with it.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;

  virtual std::uint16_t group() const = 0;
  // What goes in our key_share entry.
  virtual std::span<const std::uint8_t> public_share() const = 0;
  // The shared secret with the peer's share; a share that is not valid for
  // the group is refused with illegal_parameter.
  virtual TlsResult<crypto::bindings::SecretBytes> complete(std::span<const std::uint8_t> peer_share) = 0;
};

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;

  virtual const ProviderAlgorithms& algorithms() const = 0;
  virtual TlsResult<std::unique_ptr<KeyExchange>> start_key_exchange(std::uint16_t group) const = 0;
  // Checks `signature` over `message` by `public_key` (a DER
  // SubjectPublicKeyInfo) under TLS signature scheme `scheme`.
  virtual TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature) const = 0;
  // TLS 1.2 reads an ECDSA scheme as its hash only, on whatever curve the
  // key is (RFC 5246, section 7.4.1.4.1; RFC 8422, section 5.10); every
  // other scheme as verify_signature does.
  virtual TlsResult<void> verify_tls12_signature(std::uint16_t scheme, std::span<const std::uint8_t> public_key,
                                                 std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t> signature) const {
    return verify_signature(scheme, public_key, message, signature);
  }
  virtual TlsResult<void> fill_random(std::span<std::uint8_t> out) const = 0;
};

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;

  // The server's DER chain, end entity first, for `server_name` (a DNS name
  // or an IP address): the end entity's SubjectPublicKeyInfo. A refusal
  // carries the alert that fits it.
  virtual TlsResult<std::vector<std::uint8_t>> verify_server(std::span<const std::vector<std::uint8_t>> chain,
                                                             std::string_view server_name) const = 0;
};

}  // namespace kelvo::platform::tls
