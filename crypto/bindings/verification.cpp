/*
 * Verifies RSA, ECDSA, Ed25519 and ML-DSA signatures for the algorithm records. Each verify method
 * parses the public key, checks that it fits the record, and passes the library key to one of two
 * shared helpers: one takes the message, the other a digest that is already finished. ECDSA
 * signatures are brought to DER on the way. A failure at any of these steps ends in the same
 * Unspecified, so callers cannot tell a bad key from a bad signature.
 */
#include "crypto/bindings/verification.hpp"

#include <ostream>
#include <utility>

#include "crypto/bindings/c_handles.hpp"
#include "crypto/bindings/public_key.hpp"
#include "crypto/bindings/rsa_padding.hpp"

namespace kelvo::crypto::bindings {
namespace {

using Result = std::expected<void, Unspecified>;

Result failure() { return std::unexpected(Unspecified{}); }

// DigestVerify over the message; md null for the algorithms that hash
// internally.
Result digest_verify(EVP_PKEY* pkey, const EVP_MD* md, bool pss, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
  c::MdCtx ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey) != 1) {
    return failure();
  }
  // Padding has to be set between the init and the verification. The context pctx belongs to ctx,
  // so it is not freed here. Without this call a plain RSA key keeps the library's default, PKCS#1
  // v1.5.
  if (pss && !set_pss_padding(pctx)) {
    return failure();
  }
  // Only 1 means a valid signature; a mismatch and an internal error both return something else,
  // so the test must not be loosened to nonzero.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return failure();
  }
  return {};
}

// EVP_PKEY_verify over a finished digest; md null leaves the context's
// digest unset.
Result verify_over_digest(EVP_PKEY* pkey, const EVP_MD* md, bool pss, const DigestOutput& digest,
                          std::span<const std::uint8_t> signature) {
  c::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return failure();
  }
  // RSA needs the digest named: PKCS#1 v1.5 encodes its identifier in the padded block and PSS
  // hashes with it. ECDSA callers pass null, as only the digest bytes enter that computation.
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return failure();
  }
  if (pss && !set_pss_padding(ctx.get())) {
    return failure();
  }
  const auto value = digest.bytes();
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), value.data(), value.size()) != 1) {
    return failure();
  }
  return {};
}

// Both limits are inclusive: with 2048 to 8192, a 2047-bit key is refused and a 2048-bit one
// accepted. The sign is tested first because a negative count would become a huge number in the
// cast.
bool in_range(const RsaVerificationScheme& scheme, const EVP_PKEY* pkey) {
  const int bits = EVP_PKEY_bits(pkey);
  return bits >= 0 && static_cast<std::uint32_t>(bits) >= scheme.min_bits &&
         static_cast<std::uint32_t>(bits) <= scheme.max_bits;
}

// Passing the record's curve to the parser is what ties the key to that curve.
std::expected<c::Pkey, Unspecified> ec_key(EcdsaCurve curve, std::span<const std::uint8_t> public_key) {
  auto pkey = ec::parse_public_key(public_key, curve_nid(curve));
  if (!pkey.has_value()) {
    return std::unexpected(Unspecified{});
  }
  return std::move(*pkey);
}

// The signature as DER: fixed-format ones are converted, DER ones lent.
struct DerView {
  ec::DerSignature converted;
  std::span<const std::uint8_t> bytes;
};

std::expected<DerView, Unspecified> der_signature(const EcdsaVerificationAlgorithm& algorithm,
                                                  std::span<const std::uint8_t> signature) {
  if (algorithm.sig_format == EcdsaSigFormat::kAsn1) {
    // Nothing is copied here, so the caller's signature must outlive the view.
    return DerView{{}, signature};
  }
  // The curve is needed to split the input: for P-256, r and s take 32 bytes each, 64 in all.
  auto der = ec::fixed_to_der(algorithm.id, signature);
  if (!der.has_value()) {
    return std::unexpected(Unspecified{});
  }
  DerView view{std::move(*der), {}};
  view.bytes = view.converted.view();
  return view;
}

// The length alone picks the form: exactly 32 bytes are taken as the raw key, anything else is
// parsed as a SubjectPublicKeyInfo. Null means that no Ed25519 key came out.
c::Pkey ed25519_key(std::span<const std::uint8_t> public_key) {
  constexpr std::size_t kRawLen = 32;
  if (public_key.size() == kRawLen) {
    return c::Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  }
  CBS cbs = c::cbs_of(public_key);
  c::Pkey pkey(EVP_parse_public_key(&cbs));
  // The parser also accepts other key types, so a well-formed RSA or EC key has to be dropped
  // here.
  if (pkey != nullptr && EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) {
    pkey.reset();
  }
  return pkey;
}

// Tries the SubjectPublicKeyInfo form and the raw form, and prefers the first if both give a key.
// The parameter set may differ from the record's, so the caller has to check it; null means that
// neither form worked.
c::Pkey ml_dsa_key(std::span<const std::uint8_t> public_key) {
  CBS cbs = c::cbs_of(public_key);
  c::Pkey spki(EVP_parse_public_key(&cbs));
  if (spki != nullptr && EVP_PKEY_id(spki.get()) != EVP_PKEY_PQDSA) {
    spki.reset();
  }
  c::Pkey raw;
  // The raw lengths are 1312, 1952 and 2592 bytes, all different, so at most one set matches.
  for (const MlDsaId set : {MlDsaId::kMlDsa44, MlDsaId::kMlDsa65, MlDsaId::kMlDsa87}) {
    if (public_key.size() == ml_dsa_public_key_len(set)) {
      // Adding the enum value relies on the library's three ML-DSA identifiers being consecutive
      // and in the enum's order.
      raw.reset(
          EVP_PKEY_pqdsa_new_raw_public_key(NID_MLDSA44 + static_cast<int>(set), public_key.data(), public_key.size()));
    }
  }
  return spki != nullptr ? std::move(spki) : std::move(raw);
}

}  // namespace

std::string_view name_of(RsaVerificationId id) {
  switch (id) {
    case RsaVerificationId::kPkcs1_1024_8192Sha1ForLegacyUseOnly:
      return "RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY";
    case RsaVerificationId::kPkcs1_1024_8192Sha256ForLegacyUseOnly:
      return "RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY";
    case RsaVerificationId::kPkcs1_1024_8192Sha512ForLegacyUseOnly:
      return "RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY";
    case RsaVerificationId::kPkcs1_2048_8192Sha1ForLegacyUseOnly:
      return "RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY";
    case RsaVerificationId::kPkcs1_2048_8192Sha256:
      return "RSA_PKCS1_2048_8192_SHA256";
    case RsaVerificationId::kPkcs1_2048_8192Sha384:
      return "RSA_PKCS1_2048_8192_SHA384";
    case RsaVerificationId::kPkcs1_2048_8192Sha512:
      return "RSA_PKCS1_2048_8192_SHA512";
    case RsaVerificationId::kPkcs1_3072_8192Sha384:
      return "RSA_PKCS1_3072_8192_SHA384";
    case RsaVerificationId::kPss2048_8192Sha256:
      return "RSA_PSS_2048_8192_SHA256";
    case RsaVerificationId::kPss2048_8192Sha384:
      return "RSA_PSS_2048_8192_SHA384";
    // Leaves the switch for the final return, which gives the function a result on every path.
    // With no default label, compilers can warn about an enumerator missing here.
    case RsaVerificationId::kPss2048_8192Sha512:
      break;
  }
  return "RSA_PSS_2048_8192_SHA512";
}

std::ostream& operator<<(std::ostream& out, const RsaVerificationScheme& scheme) {
  return out << "{ " << name_of(scheme.id) << " }";
}

std::ostream& operator<<(std::ostream& out, const EcdsaVerificationAlgorithm& algorithm) {
  return out << "EcdsaVerificationAlgorithm { id: " << name_of(algorithm.id) << ", digest: " << *algorithm.digest
             << ", sig_format: " << (algorithm.sig_format == EcdsaSigFormat::kAsn1 ? "ASN1" : "Fixed") << " }";
}

std::ostream& operator<<(std::ostream& out, const EdDSAParameters&) { return out << "EdDSAParameters"; }

std::ostream& operator<<(std::ostream& out, const PqdsaVerificationAlgorithm& algorithm) {
  // Indexed by the enum value, so the order must follow MlDsaId.
  constexpr std::string_view kNames[] = {"ML_DSA_44", "ML_DSA_65", "ML_DSA_87"};
  return out << "PqdsaVerificationAlgorithm { id: " << kNames[static_cast<std::size_t>(algorithm.id)] << " }";
}

Result RsaVerificationScheme::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature) const {
  const auto pkey = rsa::parse_public_key(public_key);
  // The size can only be judged once the key is parsed, and it is checked before any signature
  // work is done.
  if (!pkey.has_value() || !in_range(*this, pkey->get())) {
    return failure();
  }
  return digest_verify(pkey->get(), digest::evp_md_for(*digest), padding == RsaPadding::kPss, message, signature);
}

Result RsaVerificationScheme::verify_digest(std::span<const std::uint8_t> public_key, const DigestOutput& value,
                                            std::span<const std::uint8_t> signature) const {
  const auto pkey = rsa::parse_public_key(public_key);
  // A digest made with another algorithm is refused before the signature is looked at: a SHA-384
  // value never reaches the library under a SHA-256 record.
  if (!pkey.has_value() || value.algorithm().id != digest->id || !in_range(*this, pkey->get())) {
    return failure();
  }
  return verify_over_digest(pkey->get(), digest::evp_md_for(value.algorithm()), padding == RsaPadding::kPss, value,
                            signature);
}

Result EcdsaVerificationAlgorithm::verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const {
  // The parsed key and the DER signature are both held in locals, since digest_verify only borrows
  // them.
  auto pkey = ec_key(id, public_key);
  if (!pkey.has_value()) {
    return failure();
  }
  auto der = der_signature(*this, signature);
  if (!der.has_value()) {
    return failure();
  }
  return digest_verify(pkey->get(), digest::evp_md_for(*digest), false, message, der->bytes);
}

Result EcdsaVerificationAlgorithm::verify_digest(std::span<const std::uint8_t> public_key, const DigestOutput& value,
                                                 std::span<const std::uint8_t> signature) const {
  auto pkey = ec_key(id, public_key);
  // This is the only check of the digest's algorithm, because the call below passes no digest to
  // the library.
  if (!pkey.has_value() || value.algorithm().id != digest->id) {
    return failure();
  }
  auto der = der_signature(*this, signature);
  if (!der.has_value()) {
    return failure();
  }
  return verify_over_digest(pkey->get(), nullptr, false, value, der->bytes);
}

Result EdDSAParameters::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature) const {
  const c::Pkey pkey = ed25519_key(public_key);
  if (pkey == nullptr) {
    return failure();
  }
  // Ed25519 works on the whole message, so the digest is null and there is no verify_digest for
  // it.
  return digest_verify(pkey.get(), nullptr, false, message, signature);
}

Result PqdsaVerificationAlgorithm::verify(std::span<const std::uint8_t> public_key,
                                          std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const {
  const c::Pkey pkey = ml_dsa_key(public_key);
  // Ties the key to the record's set through its size in bytes. A 1952-byte ML-DSA-65 key parses
  // well but fails under the ML-DSA-44 record, which expects 1312. The null test must come first,
  // as the size is read from the key.
  if (pkey == nullptr || static_cast<std::size_t>(EVP_PKEY_bits(pkey.get())) / 8 != ml_dsa_public_key_len(id)) {
    return failure();
  }
  return digest_verify(pkey.get(), nullptr, false, message, signature);
}

}  // namespace kelvo::crypto::bindings
