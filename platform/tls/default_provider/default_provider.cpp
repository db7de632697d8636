/*
 * Serves the TLS client's cryptographic requests by looking wire codes up in constant tables and
 * calling the bindings. A signature check finds the record for its scheme code and hands it the
 * key, message and signature. The TLS 1.2 check tries an ECDSA table first, where a code fixes the
 * hash but not the curve, and leaves other codes to the general check. Key exchange goes to a free
 * function. Nothing changes after construction, so one shared instance serves all callers.
 */
#include "platform/tls/default_provider/default_provider.hpp"

#include <variant>

#include "crypto/bindings/rand.hpp"
#include "platform/tls/default_provider/key_exchange.hpp"
#include "crypto/bindings/verification.hpp"

namespace kelvo::platform::tls {

// The provider is written in the bindings' terms throughout.
using namespace crypto::bindings;


namespace {

using Verifier = std::variant<const RsaVerificationScheme*, const EcdsaVerificationAlgorithm*, const EdDSAParameters*,
                              const PqdsaVerificationAlgorithm*>;

// The record types are told apart by the variant, so one table can hold all four. Two codes may
// share a record: 0x0804 and 0x0809 differ in the kind of RSA key the certificate names, not in
// how the signature is checked.
struct SignatureScheme {
  std::uint16_t code;
  Verifier verifier;
};

// TLS signature schemes (RFC 8446; ML-DSA at the draft's code points) and
// the records that check them.
constexpr SignatureScheme kSchemes[] = {
    {0x0403, &verification::kEcdsaP256Sha256Asn1},
    {0x0503, &verification::kEcdsaP384Sha384Asn1},
    {0x0603, &verification::kEcdsaP521Sha512Asn1},
    {0x0807, &verification::kEd25519},
    {0x0804, &verification::kRsaPss2048_8192Sha256},
    {0x0805, &verification::kRsaPss2048_8192Sha384},
    {0x0806, &verification::kRsaPss2048_8192Sha512},
    {0x0809, &verification::kRsaPss2048_8192Sha256},
    {0x080a, &verification::kRsaPss2048_8192Sha384},
    {0x080b, &verification::kRsaPss2048_8192Sha512},
    {0x0401, &verification::kRsaPkcs1_2048_8192Sha256},
    {0x0501, &verification::kRsaPkcs1_2048_8192Sha384},
    {0x0601, &verification::kRsaPkcs1_2048_8192Sha512},
    {0x0904, &verification::kMlDsa44},
    {0x0905, &verification::kMlDsa65},
    {0x0906, &verification::kMlDsa87},
};

// ECDSA with each hash on each curve, for TLS 1.2's schemes.
struct Tls12EcdsaScheme {
  std::uint16_t code;
  const EcdsaVerificationAlgorithm* curves[3];
};

// TLS 1.3 ties 0x0503 to P-384 with SHA-384, while TLS 1.2 ties it to SHA-384 only. A P-256 key
// signing with SHA-384 therefore passes through this table and fails through kSchemes.
constexpr Tls12EcdsaScheme kTls12EcdsaSchemes[] = {
    {0x0403,
     {&verification::kEcdsaP256Sha256Asn1, &verification::kEcdsaP384Sha256Asn1, &verification::kEcdsaP521Sha256Asn1}},
    {0x0503,
     {&verification::kEcdsaP256Sha384Asn1, &verification::kEcdsaP384Sha384Asn1, &verification::kEcdsaP521Sha384Asn1}},
    {0x0603,
     {&verification::kEcdsaP256Sha512Asn1, &verification::kEcdsaP384Sha512Asn1, &verification::kEcdsaP521Sha512Asn1}},
};

class DefaultProvider final : public CryptoProvider {
 public:
  // CryptoProvider
  const ProviderAlgorithms& algorithms() const override { return algorithms_; }

  TlsResult<std::unique_ptr<KeyExchange>> start_key_exchange(std::uint16_t group) const override {
    // The `tls::` is needed: a plain call would find this member function and recurse.
    return tls::start_key_exchange(group);
  }

  TlsResult<void> verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> public_key,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) const override {
    for (const auto& known : kSchemes) {
      if (known.code != scheme) continue;
      // The lambda is instantiated for each pointer type in the variant, so every record type
      // needs a verify with these arguments.
      const auto verified = std::visit(
          [&](const auto* record) { return record->verify(public_key, message, signature); }, known.verifier);
      if (!verified) return refuse(Alert::kDecryptError, "signature is not valid");
      return {};
    }
    // An unknown code is told apart from a failed check, which gives kDecryptError.
    return refuse(Alert::kIllegalParameter, "unknown signature scheme");
  }

  TlsResult<void> verify_tls12_signature(std::uint16_t scheme, std::span<const std::uint8_t> public_key,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t> signature) const override {
    for (const auto& known : kTls12EcdsaSchemes) {
      if (known.code != scheme) continue;
      // A key on another curve does not parse for that curve's record.
      for (const auto* record : known.curves) {
        // A failure here only means that this curve did not fit. The signature is refused once all
        // three have failed.
        if (record->verify(public_key, message, signature)) return {};
      }
      return refuse(Alert::kDecryptError, "signature is not valid");
    }
    // Codes outside the ECDSA table, such as RSA and Ed25519, use the same records in both
    // versions. Unknown ones are refused there.
    return verify_signature(scheme, public_key, message, signature);
  }

  TlsResult<void> fill_random(std::span<std::uint8_t> out) const override {
    if (!rand::fill(out)) return refuse(Alert::kInternalError, "the random generator failed");
    return {};
  }

 private:
  // The signature names follow the order of kSchemes. A scheme listed here without an entry there
  // could be offered and then refused as unknown.
  ProviderAlgorithms algorithms_{
      {"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256",
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"X25519MLKEM768", "X25519", "secp256r1", "secp384r1"},
      {"ecdsa_secp256r1_sha256", "ecdsa_secp384r1_sha384", "ecdsa_secp521r1_sha512", "ed25519", "rsa_pss_rsae_sha256",
       "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha512", "rsa_pss_pss_sha256", "rsa_pss_pss_sha384", "rsa_pss_pss_sha512",
       "rsa_pkcs1_sha256", "rsa_pkcs1_sha384", "rsa_pkcs1_sha512", "mldsa44", "mldsa65", "mldsa87"}};
};

}  // namespace

std::shared_ptr<const CryptoProvider> default_provider() {
  // Built on the first call; C++ makes this initialisation happen once even when threads race for
  // it.
  static const auto provider = std::make_shared<const DefaultProvider>();
  return provider;
}

}  // namespace kelvo::platform::tls
