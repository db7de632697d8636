#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/x509/distinguished_name.hpp"
#include "platform/tls/x509/error.hpp"

namespace kelvo::platform::tls::x509 {

using Bytes = std::span<const std::uint8_t>;

// The signature algorithms a certificate may be signed with; everything else
// (SHA-1, MD5, PSS with other parameters, unknown identifiers) is kUnsupported
// and refused when the signature is checked, not when the certificate is read,
// since trust anchors' own signatures are never checked.
enum class SignatureAlgorithm {
  kUnsupported,
  kRsaPkcs1Sha256,
  kRsaPkcs1Sha384,
  kRsaPkcs1Sha512,
  kRsaPssSha256,
  kRsaPssSha384,
  kRsaPssSha512,
  kEcdsaSha256,
  kEcdsaSha384,
  kEcdsaSha512,
  kEd25519,
};

enum class KeyType { kUnsupported, kRsa, kRsaPss, kEcP256, kEcP384, kEcP521, kEd25519 };

struct PublicKey {
  KeyType type = KeyType::kUnsupported;
  // Modulus size for RSA keys, 0 otherwise.
  std::size_t rsa_bits = 0;
};

struct BasicConstraints {
  bool is_ca = false;
  std::optional<std::uint64_t> path_length;
};

// keyUsage bits, numbered as in the extension's BIT STRING.
inline constexpr std::uint16_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr std::uint16_t kKeyUsageKeyCertSign = 1u << 5;

struct IpSubtree {
  std::vector<std::uint8_t> address;
  std::vector<std::uint8_t> mask;
};

struct NameSubtrees {
  std::vector<std::string> dns;
  std::vector<IpSubtree> ip;
  std::vector<DistinguishedName> directory;
  std::vector<std::string> email;  // a mailbox, a host, or a domain when it starts with "."
  std::vector<std::string> uri;    // a host, or a domain when it starts with "."
};

struct NameConstraints {
  NameSubtrees permitted;
  NameSubtrees excluded;
};

// A parsed certificate. The views point into `der`, which copies share.
struct Certificate {
  std::shared_ptr<const std::vector<std::uint8_t>> storage;
  Bytes der;
  Bytes tbs;  // the signed bytes, header included
  Bytes issuer;
  Bytes subject;
  DistinguishedName issuer_name;  // the forms names are chained and constrained by
  DistinguishedName subject_name;
  std::vector<std::string> subject_email_addresses;  // the subject's emailAddress attributes
  Bytes spki;                                        // the whole SubjectPublicKeyInfo element
  PublicKey key;
  SignatureAlgorithm signature_algorithm = SignatureAlgorithm::kUnsupported;
  Bytes signature;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;

  std::optional<BasicConstraints> basic_constraints;
  std::optional<std::uint16_t> key_usage;
  // Present when the extension is; whether it lists id-kp-serverAuth.
  std::optional<bool> server_auth_usage;
  std::vector<std::string> dns_names;                   // subjectAltName dNSName entries as written
  std::vector<std::vector<std::uint8_t>> ip_addresses;  // subjectAltName iPAddress entries
  std::vector<DistinguishedName> directory_names;       // subjectAltName directoryName entries
  std::vector<std::string> email_addresses;             // subjectAltName rfc822Name entries as written
  std::vector<std::string> uris;                        // subjectAltName uniformResourceIdentifier entries
  std::optional<NameConstraints> name_constraints;
  Bytes authority_key_id;
  Bytes subject_key_id;

  bool self_issued() const;
};

// Reads one DER certificate (RFC 5280 section 4.1) with nothing after it.
// Only DER is accepted; an unknown extension marked critical refuses the
// certificate with kUnknownCriticalExtension, any other fault is kMalformed.
std::expected<Certificate, CertError> parse_certificate(Bytes der);

}  // namespace kelvo::platform::tls::x509
