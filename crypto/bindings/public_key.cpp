/*
 * Turns encoded RSA and EC public keys into library key objects, and fixed-length ECDSA signatures
 * into DER. Both public parsers try two encodings of the same input before they choose, so the
 * reason for a refusal comes from the fallback: SubjectPublicKeyInfo for RSA, the encoded point
 * for EC. An EC key is returned only after check_ec_key has compared its curve and tested the key.
 * Library objects sit in owning handles, and a handle is released only once a larger object has
 * taken its content.
 */
#include "crypto/bindings/public_key.hpp"

#include <utility>

namespace kelvo::crypto::bindings {
namespace {

std::expected<c::Pkey, KeyError> rsa_from_pkcs1(std::span<const std::uint8_t> bytes) {
  c::Rsa rsa(RSA_public_key_from_bytes(bytes.data(), bytes.size()));
  if (rsa == nullptr) {
    return std::unexpected(KeyError::kInvalidEncoding);
  }
  c::Pkey pkey(EVP_PKEY_new());
  // The assignment takes ownership only when it succeeds; on failure `rsa` still owns the key and
  // frees it on return.
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  rsa.release();  // the key object owns it now
  return pkey;
}

std::expected<c::Pkey, KeyError> parse_spki(std::span<const std::uint8_t> bytes) {
  CBS cbs = c::cbs_of(bytes);
  c::Pkey pkey(EVP_parse_public_key(&cbs));
  if (pkey == nullptr) {
    return std::unexpected(KeyError::kInvalidEncoding);
  }
  return pkey;
}

std::expected<c::Pkey, KeyError> rsa_from_spki(std::span<const std::uint8_t> bytes) {
  auto pkey = parse_spki(bytes);
  // A failed parse skips this test and leaves with its own error. EVP_PKEY_id tells plain RSA from
  // RSA-PSS, so both have to be named.
  if (pkey.has_value() && EVP_PKEY_id(pkey->get()) != EVP_PKEY_RSA && EVP_PKEY_id(pkey->get()) != EVP_PKEY_RSA_PSS) {
    return std::unexpected(KeyError::kWrongAlgorithm);
  }
  return pkey;
}

// The group, curve and consistency checks every EC public key passes.
std::expected<void, KeyError> check_ec_key(const EVP_PKEY* pkey, int curve_nid) {
  // Borrowed from pkey, like the group below, so neither is freed here. A key that is not EC gives
  // null and ends as kUnexpectedError.
  const EC_KEY* key = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP* group = key == nullptr ? nullptr : EC_KEY_get0_group(key);
  if (group == nullptr) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  if (EC_GROUP_get_curve_name(group) != curve_nid) {
    return std::unexpected(KeyError::kWrongAlgorithm);
  }
  if (EC_KEY_check_key(key) != 1) {
    return std::unexpected(KeyError::kInconsistentComponents);
  }
  return {};
}

// Limits EC points to these five curves; any other nid gives null, which public_key_from_point
// reports as kUnspecified.
const EC_GROUP* builtin_group(int curve_nid) {
  switch (curve_nid) {
    case NID_X9_62_prime256v1:
    case NID_secp224r1:
    case NID_secp256k1:
    case NID_secp384r1:
    case NID_secp521r1:
      return EC_GROUP_new_by_curve_name(curve_nid);
    default:
      return nullptr;
  }
}

}  // namespace

namespace rsa {

std::expected<c::Pkey, KeyError> parse_public_key(std::span<const std::uint8_t> bytes) {
  auto pkcs1 = rsa_from_pkcs1(bytes);
  auto spki = rsa_from_spki(bytes);
  return pkcs1.has_value() ? std::move(pkcs1) : std::move(spki);
}

}  // namespace rsa

namespace ec {

std::expected<c::Pkey, KeyError> public_key_from_point(std::span<const std::uint8_t> bytes, int curve_nid) {
  const EC_GROUP* group = builtin_group(curve_nid);
  if (group == nullptr) {
    return std::unexpected(KeyError::kUnspecified);
  }
  c::EcPoint point(EC_POINT_new(group));
  if (point == nullptr) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  // The library also refuses coordinates that are not on the curve, so such a point is
  // kInvalidEncoding rather than kInconsistentComponents.
  if (EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), nullptr) != 1) {
    return std::unexpected(KeyError::kInvalidEncoding);
  }
  c::EcKey key(EC_KEY_new());
  if (key == nullptr || EC_KEY_set_group(key.get(), group) != 1) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  if (EC_KEY_set_public_key(key.get(), point.get()) != 1) {
    return std::unexpected(KeyError::kInconsistentComponents);
  }
  c::Pkey pkey(EVP_PKEY_new());
  if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey.get(), key.get()) != 1) {
    return std::unexpected(KeyError::kUnexpectedError);
  }
  key.release();  // the key object owns it now
  if (auto checked = check_ec_key(pkey.get(), curve_nid); !checked.has_value()) {
    return std::unexpected(checked.error());
  }
  return pkey;
}

std::expected<c::Pkey, KeyError> parse_public_key(std::span<const std::uint8_t> bytes, int curve_nid) {
  auto spki = parse_spki(bytes);
  auto point = public_key_from_point(bytes, curve_nid);
  c::Pkey chosen;
  // An SPKI of another key type, say RSA, does not count as a match and falls through to the
  // point. An EC one on another curve is chosen and then refused below as kWrongAlgorithm.
  if (spki.has_value() && EVP_PKEY_id(spki->get()) == EVP_PKEY_EC) {
    chosen = std::move(*spki);
  } else if (point.has_value()) {
    chosen = std::move(*point);
  } else {
    return std::unexpected(point.error());
  }
  if (auto checked = check_ec_key(chosen.get(), curve_nid); !checked.has_value()) {
    return std::unexpected(checked.error());
  }
  return chosen;
}

std::expected<DerSignature, Unspecified> fixed_to_der(EcdsaCurve curve, std::span<const std::uint8_t> signature) {
  const std::size_t half = scalar_len(curve);
  // With a scalar length of 32 the input must be exactly 64 bytes: r from 0 to 31, s from 32 to
  // 63.
  if (signature.size() != 2 * half) {
    return std::unexpected(Unspecified{});
  }
  c::Bignum r(BN_bin2bn(signature.data(), half, nullptr));
  c::Bignum s(BN_bin2bn(signature.data() + half, half, nullptr));
  c::EcdsaSig sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes both numbers or neither, so after a failure `r` and `s` still free them.
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return std::unexpected(Unspecified{});
  }
  r.release();  // the signature object owns both now
  s.release();
  std::uint8_t* der = nullptr;
  DerSignature out;
  if (ECDSA_SIG_to_bytes(&der, &out.len, sig.get()) != 1) {
    return std::unexpected(Unspecified{});
  }
  out.bytes.reset(der);
  return out;
}

}  // namespace ec

}  // namespace kelvo::crypto::bindings
