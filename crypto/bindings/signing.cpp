/*
 * Parses DER private keys into immutable key objects and signs messages with them.
 * load_private_key tries the key families in turn and wraps the first that accepts the document in
 * a shared SigningKey. The from_pkcs1, from_pkcs8 and from_sec1 functions check type, curve or
 * size and encode the public key once, so signing needs no further key checks by the caller.
 * Signing runs through sign_with, after which each class checks or converts the raw result and
 * copies it into a SignatureValue. Refusals by the library are mostly returned, while results that
 * break a fixed expectation end the process through fatal.
 */
#include "crypto/bindings/signing.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "crypto/bindings/fatal.hpp"
#include "crypto/bindings/rsa_padding.hpp"

namespace kelvo::crypto::bindings {
namespace {

constexpr std::string_view kInfallible = "infallible QIZ-LC function";
// Both bounds are inclusive: 2048 and 8192 bits pass, 2047 and 8193 do not.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

std::expected<c::Pkey, KeyError> parse_pkcs8(std::span<const std::uint8_t> der, int type) {
  CBS cbs = c::cbs_of(der);
  c::Pkey pkey(EVP_parse_private_key(&cbs));
  if (pkey == nullptr) {
    return std::unexpected(KeyError::kInvalidEncoding);
  }
  // The type must match exactly. load_private_key depends on this refusal to move on to the next
  // family when a PKCS#8 document holds another kind of key.
  if (EVP_PKEY_id(pkey.get()) != type) {
    return std::unexpected(KeyError::kWrongAlgorithm);
  }
  return pkey;
}

// A library number as big-endian bytes without leading zeros.
SecretBytes number_bytes(const BIGNUM* number) {
  SecretBytes out;
  // The exact byte count is what keeps leading zeros out; a number of zero would give an empty
  // buffer.
  out.resize(BN_num_bytes(number));
  BN_bn2bin(number, out.bytes().data());
  return out;
}

std::optional<std::vector<std::uint8_t>> sign_with(EVP_PKEY* pkey, const DigestAlgorithm* digest, bool pss,
                                                   std::span<const std::uint8_t> message) {
  c::MdCtx ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  // A null digest stays null for the library, which is how Ed25519 and ML-DSA sign the message
  // itself.
  const EVP_MD* md = digest == nullptr ? nullptr : digest::evp_md_for(*digest);
  // The padding can be set only after the init call, which creates pctx. That context belongs to
  // ctx and is not freed separately.
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey) != 1 || (pss && !set_pss_padding(pctx))) {
    return std::nullopt;
  }
  std::size_t len = 0;
  // Without an output buffer the call only reports the largest size the signature may have.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  // A DER ECDSA signature is often shorter than that maximum, so the unused tail is cut off.
  signature.resize(len);
  return signature;
}

// r ‖ s, each right-aligned in the curve's scalar length.
std::expected<SignatureValue, Unspecified> der_to_fixed(EcdsaCurve curve, std::span<const std::uint8_t> der) {
  const c::EcdsaSig sig(ECDSA_SIG_from_bytes(der.data(), der.size()));
  if (sig == nullptr) {
    return std::unexpected(Unspecified{});
  }
  const std::size_t half = scalar_len(curve);
  // Room for the widest curve, P-521, whose scalars take 66 bytes (521 bits rounded up). The zero
  // fill supplies the padding in front of short numbers.
  std::array<std::uint8_t, 2 * 66> fixed{};
  const BIGNUM* parts[] = {ECDSA_SIG_get0_r(sig.get()), ECDSA_SIG_get0_s(sig.get())};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t len = BN_num_bytes(parts[i]);
    if (len > half) {
      return std::unexpected(Unspecified{});
    }
    // With a half of 32, an r of 31 bytes starts at offset 1 and an s of 32 bytes at offset 32, so
    // byte 0 stays zero.
    BN_bn2bin(parts[i], fixed.data() + i * half + (half - len));
  }
  return SignatureValue::from(std::span(fixed).first(2 * half));
}

// Moves a parsed key into the shared variant. The error is dropped, because load_private_key only
// needs to know whether to try the next candidate.
template <typename Key>
std::optional<std::shared_ptr<const SigningKey>> shared(std::expected<Key, KeyError> key) {
  if (!key.has_value()) {
    return std::nullopt;
  }
  return std::make_shared<const SigningKey>(std::move(*key));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RsaSigningScheme& scheme) {
  return out << "{ " << scheme.name << " }";
}

std::expected<SignatureValue, Unspecified> SignatureValue::from(std::span<const std::uint8_t> bytes) {
  // Too long a signature is refused, never truncated.
  if (bytes.size() > kCapacity) {
    return std::unexpected(Unspecified{});
  }
  SignatureValue value;
  std::copy(bytes.begin(), bytes.end(), value.bytes_.begin());
  value.len_ = bytes.size();
  return value;
}

namespace evp_pkey {

std::optional<std::vector<std::uint8_t>> digest_sign(EVP_PKEY* pkey, const DigestAlgorithm* digest,
                                                     std::span<const std::uint8_t> message) {
  return sign_with(pkey, digest, false, message);
}

}  // namespace evp_pkey

std::expected<RsaPrivateKey, KeyError> RsaPrivateKey::from_pkcs1(std::span<const std::uint8_t> der) {
  CBS cbs = c::cbs_of(der);
  c::Rsa rsa(RSA_parse_private_key(&cbs));
  if (rsa == nullptr) {
    return std::unexpected(KeyError::kInvalidEncoding);
  }
  c::Pkey pkey(EVP_PKEY_new());
  // Only a successful assignment passes ownership, so until then `rsa` frees the key on each way
  // out.
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  rsa.release();  // the key object owns it now
  return from_key(std::move(pkey));
}

std::expected<RsaPrivateKey, KeyError> RsaPrivateKey::from_pkcs8(std::span<const std::uint8_t> der) {
  auto pkey = parse_pkcs8(der, EVP_PKEY_RSA);
  if (!pkey.has_value()) {
    return std::unexpected(pkey.error());
  }
  return from_key(std::move(*pkey));
}

// Shared end of both RSA parsers: checks type and size, then stores the public key's DER, modulus
// and exponent so that the accessors need no library calls.
std::expected<RsaPrivateKey, KeyError> RsaPrivateKey::from_key(c::Pkey pkey) {
  const int type = EVP_PKEY_id(pkey.get());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) {
    return std::unexpected(KeyError::kUnspecified);
  }
  const int bits = EVP_PKEY_bits(pkey.get());
  if (bits < kMinRsaBits) {
    return std::unexpected(KeyError::kTooSmall);
  }
  if (bits > kMaxRsaBits) {
    return std::unexpected(KeyError::kTooLarge);
  }
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey.get());
  std::uint8_t* der = nullptr;
  std::size_t der_len = 0;
  if (rsa == nullptr || RSA_public_key_to_bytes(&der, &der_len, rsa) != 1) {
    return std::unexpected(KeyError::kUnspecified);
  }
  // Takes the library's allocation at once, so that the return below and the copying further down
  // cannot leak it.
  const c::Bytes public_der(der);
  const BIGNUM* n = RSA_get0_n(rsa);
  const BIGNUM* e = RSA_get0_e(rsa);
  if (n == nullptr || e == nullptr) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  // n and e are borrowed from the RSA object inside pkey. Moving the handle does not move that
  // object, so both pointers remain valid below.
  RsaPrivateKey key(std::move(pkey));
  key.public_key_ = SecretBytes(std::span<const std::uint8_t>(public_der.get(), der_len));
  key.modulus_ = number_bytes(n);
  key.exponent_ = number_bytes(e);
  return key;
}

std::expected<SignatureValue, Unspecified> RsaPrivateKey::sign(const RsaSigningScheme& scheme,
                                                               std::span<const std::uint8_t> message) const {
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey_.get());
  // from_key has already obtained the RSA object from this key, so null here means a broken
  // assumption, not bad input.
  if (rsa == nullptr) {
    fatal(kInfallible);
  }
  const std::size_t expected_len = RSA_size(rsa);
  const auto signature = sign_with(pkey_.get(), scheme.digest, scheme.padding == RsaPadding::kPss, message);
  if (!signature.has_value()) {
    return std::unexpected(Unspecified{});
  }
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key. At the largest
  // accepted size it is 1024 bytes, well within SignatureValue's capacity.
  if (signature->size() != expected_len) {
    fatal(kInfallible);
  }
  return SignatureValue::from(*signature);
}

std::expected<EcdsaPrivateKey, KeyError> EcdsaPrivateKey::from_pkcs8(const EcdsaVerificationAlgorithm& algorithm,
                                                                     std::span<const std::uint8_t> der) {
  auto pkey = parse_pkcs8(der, EVP_PKEY_EC);
  if (!pkey.has_value()) {
    return std::unexpected(pkey.error());
  }
  return from_key(algorithm, std::move(*pkey));
}

// Tries the document as PKCS#8 and as SEC1, then prefers PKCS#8 if it holds an EC key. Parsing
// advances a CBS, so each attempt starts with its own.
std::expected<EcdsaPrivateKey, KeyError> EcdsaPrivateKey::from_sec1(const EcdsaVerificationAlgorithm& algorithm,
                                                                    std::span<const std::uint8_t> der) {
  CBS pkcs8_cbs = c::cbs_of(der);
  c::Pkey pkcs8(EVP_parse_private_key(&pkcs8_cbs));
  c::Pkey sec1;
  CBS sec1_cbs = c::cbs_of(der);
  // Passing the group lets a document that omits its curve parameters parse; one that names a
  // different curve is refused.
  const c::EcKey ec_key(EC_KEY_parse_private_key(&sec1_cbs, EC_GROUP_new_by_curve_name(curve_nid(algorithm.id))));
  if (ec_key != nullptr) {
    sec1.reset(EVP_PKEY_new());
    // set1 adds a reference of its own, unlike the assign calls, so `ec_key` keeps its reference
    // and must not be released.
    if (sec1 != nullptr && EVP_PKEY_set1_EC_KEY(sec1.get(), ec_key.get()) != 1) {
      sec1.reset();
    }
  }
  if (pkcs8 != nullptr && EVP_PKEY_id(pkcs8.get()) == EVP_PKEY_EC) {
    return from_key(algorithm, std::move(pkcs8));
  }
  if (sec1 != nullptr) {
    return from_key(algorithm, std::move(sec1));
  }
  return std::unexpected(KeyError::kInvalidEncoding);
}

std::expected<EcdsaPrivateKey, KeyError> EcdsaPrivateKey::from_key(const EcdsaVerificationAlgorithm& algorithm,
                                                                   c::Pkey pkey) {
  const EC_KEY* key = EVP_PKEY_get0_EC_KEY(pkey.get());
  const EC_GROUP* group = key == nullptr ? nullptr : EC_KEY_get0_group(key);
  // A key on another curve is refused here, which lets load_private_key go on to the next curve.
  if (group == nullptr || EC_GROUP_get_curve_name(group) != curve_nid(algorithm.id)) {
    return std::unexpected(KeyError::kWrongAlgorithm);
  }
  const auto bits = static_cast<std::size_t>(EVP_PKEY_bits(pkey.get()));
  c::Cbb cbb;
  std::uint8_t* point = nullptr;
  std::size_t point_len = 0;
  // The starting capacity is the length of an uncompressed point, one byte plus two coordinates:
  // 256 bits give 263 / 4 = 65, and 521 bits give 528 / 4 = 132, made 133 by the final bit. The
  // buffer can grow, so this only saves reallocations.
  if (CBB_init(cbb.get(), ((bits + 7) / 4) | 1) != 1 ||
      EC_POINT_point2cbb(cbb.get(), group, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, nullptr) != 1 ||
      CBB_finish(cbb.get(), &point, &point_len) != 1) {
    return std::unexpected(KeyError::kUnspecified);
  }
  // After CBB_finish the caller owns the bytes. The handle comes before the vector copy so that
  // they are freed even if that copy throws.
  const c::Bytes owned_point(point);
  std::vector<std::uint8_t> public_key(point, point + point_len);
  // Reads pkey, so it has to come before the move in the return statement empties it.
  c::Pkey public_half = c::second_reference(pkey.get());
  return EcdsaPrivateKey(algorithm, std::move(pkey), std::move(public_half), std::move(public_key));
}

std::expected<SignatureValue, Unspecified> EcdsaPrivateKey::sign(std::span<const std::uint8_t> message) const {
  const auto der = evp_pkey::digest_sign(pkey_.get(), algorithm_->digest, message);
  if (!der.has_value()) {
    return std::unexpected(Unspecified{});
  }
  // The DER form is passed on as signed and varies in length; the other format is rebuilt at a
  // constant length for the curve.
  if (algorithm_->sig_format == EcdsaSigFormat::kAsn1) {
    return SignatureValue::from(*der);
  }
  return der_to_fixed(algorithm_->id, *der);
}

std::expected<Ed25519PrivateKey, KeyError> Ed25519PrivateKey::from_pkcs8(std::span<const std::uint8_t> der) {
  auto pkey = parse_pkcs8(der, EVP_PKEY_ED25519);
  if (!pkey.has_value()) {
    return std::unexpected(pkey.error());
  }
  const int bits = EVP_PKEY_bits(pkey->get());
  // Sizes from 253 to 256 bits are accepted.
  if (bits <= 252) {
    return std::unexpected(KeyError::kTooSmall);
  }
  if (bits >= 257) {
    return std::unexpected(KeyError::kTooLarge);
  }
  std::array<std::uint8_t, 32> public_key{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey->get(), public_key.data(), &len) != 1) {
    return std::unexpected(KeyError::kUnspecified);
  }
  c::Pkey public_half = c::second_reference(pkey->get());
  return Ed25519PrivateKey(std::move(*pkey), std::move(public_half), public_key);
}

SignatureValue Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
  const auto signature = evp_pkey::digest_sign(pkey_.get(), nullptr, message);
  if (!signature.has_value()) {
    fatal("ED25519 signing failed");
  }
  constexpr std::size_t kSignatureLen = 64;
  if (signature->size() != kSignatureLen) {
    fatal(kInfallible);
  }
  // The dereference cannot fail: the length was just checked to be 64, below SignatureValue's
  // capacity of 4627.
  return *SignatureValue::from(*signature);
}

std::expected<MlDsaPrivateKey, KeyError> MlDsaPrivateKey::from_pkcs8(MlDsaId id, std::span<const std::uint8_t> der) {
  auto pkey = parse_pkcs8(der, EVP_PKEY_PQDSA);
  if (!pkey.has_value()) {
    return std::unexpected(pkey.error());
  }
  // The three parameter sets share one key type, so the public key's size tells them apart. A
  // mismatch is an ordinary refusal that lets load_private_key try the next id.
  if (static_cast<std::size_t>(EVP_PKEY_bits(pkey->get())) / 8 != ml_dsa_public_key_len(id)) {
    return std::unexpected(KeyError::kUnspecified);
  }
  std::size_t len = 0;
  // The null buffer asks for the length only; the second call fills the vector allocated from it.
  if (EVP_PKEY_get_raw_public_key(pkey->get(), nullptr, &len) != 1) {
    return std::unexpected(KeyError::kUnspecified);
  }
  std::vector<std::uint8_t> public_key(len);
  if (EVP_PKEY_get_raw_public_key(pkey->get(), public_key.data(), &len) != 1) {
    return std::unexpected(KeyError::kUnspecified);
  }
  public_key.resize(len);
  c::Pkey public_half = c::second_reference(pkey->get());
  return MlDsaPrivateKey(id, std::move(*pkey), std::move(public_half), std::move(public_key));
}

std::expected<SignatureValue, Unspecified> MlDsaPrivateKey::sign(std::span<const std::uint8_t> message) const {
  const auto signature = evp_pkey::digest_sign(pkey_.get(), nullptr, message);
  if (!signature.has_value()) {
    return std::unexpected(Unspecified{});
  }
  // Each parameter set has one signature length, so any other is treated as a library failure and
  // not returned as an error.
  if (signature->size() != ml_dsa_signature_len(id_)) {
    fatal(kInfallible);
  }
  return SignatureValue::from(*signature);
}

namespace sign {

// The label decides what is tried: kPkcs1 only RSA, kSec1 only ECDSA, kPkcs8 all families. A
// PKCS#8 key on P-384, for example, is refused as RSA and as P-256 before the second ECDSA record
// takes it.
std::expected<std::shared_ptr<const SigningKey>, std::string> load_private_key(PrivateKeyFormat format,
                                                                               std::span<const std::uint8_t> der) {
  namespace v = verification;
  if (format != PrivateKeyFormat::kSec1) {
    auto rsa = format == PrivateKeyFormat::kPkcs1 ? RsaPrivateKey::from_pkcs1(der) : RsaPrivateKey::from_pkcs8(der);
    if (auto key = shared(std::move(rsa))) {
      return *key;
    }
  }
  if (format != PrivateKeyFormat::kPkcs1) {
    // These are the DER-format records, so ECDSA keys loaded here sign in DER and not as r ‖ s.
    for (const EcdsaVerificationAlgorithm* algorithm :
         {&v::kEcdsaP256Sha256Asn1, &v::kEcdsaP384Sha384Asn1, &v::kEcdsaP521Sha512Asn1}) {
      auto ecdsa = format == PrivateKeyFormat::kPkcs8 ? EcdsaPrivateKey::from_pkcs8(*algorithm, der)
                                                      : EcdsaPrivateKey::from_sec1(*algorithm, der);
      if (auto key = shared(std::move(ecdsa))) {
        return *key;
      }
    }
  }
  if (format == PrivateKeyFormat::kPkcs8) {
    if (auto key = shared(Ed25519PrivateKey::from_pkcs8(der))) {
      return *key;
    }
    for (const MlDsaId id : {MlDsaId::kMlDsa44, MlDsaId::kMlDsa65, MlDsaId::kMlDsa87}) {
      if (auto key = shared(MlDsaPrivateKey::from_pkcs8(id, der))) {
        return *key;
      }
    }
  }
  // Reasons from the single attempts are not kept; the caller gets this one text whichever of them
  // failed.
  return std::unexpected(std::string(kUnparsableKey));
}

// The outer loop follows our own preference, so the order of `offered` has no effect: PKCS1_SHA256
// listed before PSS_SHA256 still yields PSS_SHA256. Schemes are compared by address, so a copy of
// a signing constant would not match.
const RsaSigningScheme* choose_rsa_scheme(std::span<const RsaSigningScheme* const> offered) {
  for (const RsaSigningScheme* preferred : kRsaSchemePreference) {
    if (std::find(offered.begin(), offered.end(), preferred) != offered.end()) {
      return preferred;
    }
  }
  return nullptr;
}

}  // namespace sign

}  // namespace kelvo::crypto::bindings
