// Public keys as the verification and agreement code receives them: RSA in
// PKCS#1 or SubjectPublicKeyInfo form, EC as an encoded point or
// SubjectPublicKeyInfo, and fixed-format ECDSA signatures turned into DER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bindings/c_handles.hpp"
#include "crypto/bindings/ec_curve.hpp"
#include "crypto/bindings/key_error.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

namespace rsa {

// An RSA or RSA-PSS key. A PKCS#1 RSAPublicKey over the whole input wins over
// a SubjectPublicKeyInfo; both forms are tried every time.
std::expected<c::Pkey, KeyError> parse_public_key(std::span<const std::uint8_t> bytes);

}  // namespace rsa

namespace ec {

// An EC key from an encoded point (compressed or not) on the curve curve_nid.
std::expected<c::Pkey, KeyError> public_key_from_point(std::span<const std::uint8_t> bytes, int curve_nid);

// An EC key from a SubjectPublicKeyInfo (preferred) or an encoded point; the
// key must be on the curve curve_nid and pass the key check.
std::expected<c::Pkey, KeyError> parse_public_key(std::span<const std::uint8_t> bytes, int curve_nid);

// A DER ECDSA-Sig-Value in a buffer of the library.
struct DerSignature {
  c::Bytes bytes;
  std::size_t len = 0;

  std::span<const std::uint8_t> view() const { return {bytes.get(), len}; }
};

// r ‖ s, each exactly the curve's scalar length, as DER.
std::expected<DerSignature, Unspecified> fixed_to_der(EcdsaCurve curve, std::span<const std::uint8_t> signature);

}  // namespace ec

}  // namespace kelvo::crypto::bindings
