/*
 * Decides whether one certificate is signed by another's key, leaving the cryptography to the
 * `check` callback. The cheap tests come first and settle the error: what is unsupported gives
 * kUnsupportedAlgorithm, while an algorithm that does not fit the key gives kBadSignature, just as
 * a failed verification does.
 */
#include "platform/tls/x509/signature.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

constexpr std::size_t kMinRsaBits = 2048;
constexpr std::size_t kMaxRsaBits = 8192;

bool algorithm_fits_key(SignatureAlgorithm algorithm, KeyType key) {
  switch (algorithm) {
    case SignatureAlgorithm::kRsaPkcs1Sha256:
    case SignatureAlgorithm::kRsaPkcs1Sha384:
    case SignatureAlgorithm::kRsaPkcs1Sha512:
      // A kRsaPss key is refused here, while a plain kRsa key may sign with either padding.
      return key == KeyType::kRsa;
    case SignatureAlgorithm::kRsaPssSha256:
    case SignatureAlgorithm::kRsaPssSha384:
    case SignatureAlgorithm::kRsaPssSha512:
      return key == KeyType::kRsa || key == KeyType::kRsaPss;
    case SignatureAlgorithm::kEcdsaSha256:
    case SignatureAlgorithm::kEcdsaSha384:
    case SignatureAlgorithm::kEcdsaSha512:
      // The hash is not tied to the curve: each of the three goes with each curve.
      return key == KeyType::kEcP256 || key == KeyType::kEcP384 || key == KeyType::kEcP521;
    case SignatureAlgorithm::kEd25519:
      return key == KeyType::kEd25519;
    case SignatureAlgorithm::kUnsupported:
      break;
  }
  return false;
}

}  // namespace

std::expected<void, CertError> check_certificate_signature(const SignatureCheck& check, const Certificate& subject,
                                                           const Certificate& issuer) {
  const PublicKey& key = issuer.key;
  // Only RSA keys are held to the bit range. Both bounds are allowed, so 2048 passes and 1024 does
  // not.
  bool rsa = key.type == KeyType::kRsa || key.type == KeyType::kRsaPss;
  if (subject.signature_algorithm == SignatureAlgorithm::kUnsupported || key.type == KeyType::kUnsupported ||
      (rsa && (key.rsa_bits < kMinRsaBits || key.rsa_bits > kMaxRsaBits))) {
    return std::unexpected(CertError::kUnsupportedAlgorithm);
  }
  // The `||` keeps `check` from being called with an algorithm and key that do not fit.
  if (!algorithm_fits_key(subject.signature_algorithm, key.type) ||
      !check({subject.signature_algorithm, key.type, issuer.spki, subject.tbs, subject.signature})) {
    return std::unexpected(CertError::kBadSignature);
  }
  return {};
}

}  // namespace kelvo::platform::tls::x509
