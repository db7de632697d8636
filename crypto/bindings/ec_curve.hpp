// The curves of the ECDSA records and the sizes that follow from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <qiz-lc/nid.h>

namespace kelvo::crypto::bindings {

// The value is stable.
enum class EcdsaCurve : std::uint8_t { kP256 = 0, kP384 = 1, kP521 = 2, kP256K1 = 3 };

constexpr int curve_nid(EcdsaCurve curve) {
  switch (curve) {
    case EcdsaCurve::kP256:
      return NID_X9_62_prime256v1;
    case EcdsaCurve::kP384:
      return NID_secp384r1;
    case EcdsaCurve::kP521:
      return NID_secp521r1;
    case EcdsaCurve::kP256K1:
      break;
  }
  return NID_secp256k1;
}

// The bytes of one of r and s in a fixed-format signature.
constexpr std::size_t scalar_len(EcdsaCurve curve) {
  switch (curve) {
    case EcdsaCurve::kP384:
      return 48;
    case EcdsaCurve::kP521:
      return 66;
    case EcdsaCurve::kP256:
    case EcdsaCurve::kP256K1:
      break;
  }
  return 32;
}

// "ECDSA_P256", ...
constexpr std::string_view name_of(EcdsaCurve curve) {
  switch (curve) {
    case EcdsaCurve::kP256:
      return "ECDSA_P256";
    case EcdsaCurve::kP384:
      return "ECDSA_P384";
    case EcdsaCurve::kP521:
      return "ECDSA_P521";
    case EcdsaCurve::kP256K1:
      break;
  }
  return "ECDSA_P256K1";
}

}  // namespace kelvo::crypto::bindings
