/*
 * Picks the verification record for a certificate's signature algorithm and runs it over the
 * signed message. RSA and Ed25519 algorithms lead straight to one record. ECDSA needs two inputs,
 * the hash from the algorithm and the curve from the key type, and looks the pair up in a table. A
 * pair without a record gives false, the same answer as a signature that does not verify.
 */
#include "platform/tls/x509/bindings_signature.hpp"

#include "crypto/bindings/verification.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

namespace records = crypto::bindings::verification;
using crypto::bindings::EcdsaVerificationAlgorithm;

// Rows: P-256, P-384, P-521; columns: SHA-256, SHA-384, SHA-512.
const EcdsaVerificationAlgorithm* const kEcdsa[3][3] = {
    {&records::kEcdsaP256Sha256Asn1, &records::kEcdsaP256Sha384Asn1, &records::kEcdsaP256Sha512Asn1},
    {&records::kEcdsaP384Sha256Asn1, &records::kEcdsaP384Sha384Asn1, &records::kEcdsaP384Sha512Asn1},
    {&records::kEcdsaP521Sha256Asn1, &records::kEcdsaP521Sha384Asn1, &records::kEcdsaP521Sha512Asn1},
};

// `hash` is a column of kEcdsa and must be 0, 1 or 2. A key on none of the curves, such as an RSA
// key under an ECDSA algorithm, gives null.
const EcdsaVerificationAlgorithm* ecdsa_record(KeyType key, int hash) {
  switch (key) {
    case KeyType::kEcP256:
      return kEcdsa[0][hash];
    case KeyType::kEcP384:
      return kEcdsa[1][hash];
    case KeyType::kEcP521:
      return kEcdsa[2][hash];
    default:
      return nullptr;
  }
}

// A template because the records differ in type. The reason for a failure is dropped and only
// success is reported.
template <class Record>
bool verify(const Record& record, const SignedData& data) {
  return record.verify(data.spki, data.message, data.signature).has_value();
}

}  // namespace

bool verify_with_bindings(const SignedData& data) {
  const EcdsaVerificationAlgorithm* ecdsa = nullptr;
  switch (data.algorithm) {
    case SignatureAlgorithm::kRsaPkcs1Sha256:
      return verify(records::kRsaPkcs1_2048_8192Sha256, data);
    case SignatureAlgorithm::kRsaPkcs1Sha384:
      return verify(records::kRsaPkcs1_2048_8192Sha384, data);
    case SignatureAlgorithm::kRsaPkcs1Sha512:
      return verify(records::kRsaPkcs1_2048_8192Sha512, data);
    case SignatureAlgorithm::kRsaPssSha256:
      return verify(records::kRsaPss2048_8192Sha256, data);
    case SignatureAlgorithm::kRsaPssSha384:
      return verify(records::kRsaPss2048_8192Sha384, data);
    case SignatureAlgorithm::kRsaPssSha512:
      return verify(records::kRsaPss2048_8192Sha512, data);
    case SignatureAlgorithm::kEcdsaSha256:
      // With a P-384 key this selects row 1, column 0, the P-384 record for SHA-256.
      ecdsa = ecdsa_record(data.key_type, 0);
      break;
    case SignatureAlgorithm::kEcdsaSha384:
      ecdsa = ecdsa_record(data.key_type, 1);
      break;
    case SignatureAlgorithm::kEcdsaSha512:
      ecdsa = ecdsa_record(data.key_type, 2);
      break;
    case SignatureAlgorithm::kEd25519:
      return verify(records::kEd25519, data);
    case SignatureAlgorithm::kUnsupported:
      return false;
  }
  // Reached by the ECDSA cases, where null means that the key type does not fit the algorithm.
  return ecdsa != nullptr && verify(*ecdsa, data);
}

}  // namespace kelvo::platform::tls::x509
