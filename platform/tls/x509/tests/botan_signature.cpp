/*
 * Verifies one signature with Botan: the algorithm picks a padding name and a signature format,
 * the key is loaded from its SubjectPublicKeyInfo, and a verifier runs over the message. An
 * algorithm without a scheme, an exception on the way and a wrong signature all come back as
 * false, so a caller cannot tell them apart.
 */
#include "platform/tls/x509/tests/botan_signature.hpp"

#include <memory>
#include <string>

#include <botan/data_src.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

namespace kelvo::platform::tls::x509::testing {
namespace {

struct Scheme {
  std::string padding;
  // An ECDSA signature in X.509 is a DER SEQUENCE of r and s, so the ECDSA algorithms override
  // this default.
  Botan::Signature_Format format = Botan::IEEE_1363;
};

Scheme scheme(SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureAlgorithm::kRsaPkcs1Sha256: return {"EMSA3(SHA-256)"};
    case SignatureAlgorithm::kRsaPkcs1Sha384: return {"EMSA3(SHA-384)"};
    case SignatureAlgorithm::kRsaPkcs1Sha512: return {"EMSA3(SHA-512)"};
    // The last number is the salt length in bytes, equal to the hash's output: 32 for SHA-256, 48
    // for SHA-384, 64 for SHA-512.
    case SignatureAlgorithm::kRsaPssSha256: return {"EMSA4(SHA-256,MGF1,32)"};
    case SignatureAlgorithm::kRsaPssSha384: return {"EMSA4(SHA-384,MGF1,48)"};
    case SignatureAlgorithm::kRsaPssSha512: return {"EMSA4(SHA-512,MGF1,64)"};
    case SignatureAlgorithm::kEcdsaSha256: return {"EMSA1(SHA-256)", Botan::DER_SEQUENCE};
    case SignatureAlgorithm::kEcdsaSha384: return {"EMSA1(SHA-384)", Botan::DER_SEQUENCE};
    case SignatureAlgorithm::kEcdsaSha512: return {"EMSA1(SHA-512)", Botan::DER_SEQUENCE};
    case SignatureAlgorithm::kEd25519: return {"Pure"};
    case SignatureAlgorithm::kUnsupported: break;
  }
  return {};
}

}  // namespace

bool botan_signature_check(const SignedData& data) {
  Scheme chosen = scheme(data.algorithm);
  if (chosen.padding.empty()) {
    return false;
  }
  try {
    Botan::DataSource_Memory source(data.spki.data(), data.spki.size());
    // Declared before the verifier, so it is destroyed after it.
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
    Botan::PK_Verifier verifier(*key, chosen.padding, chosen.format);
    return verifier.verify_message(data.message.data(), data.message.size(), data.signature.data(),
                                   data.signature.size());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelvo::platform::tls::x509::testing
