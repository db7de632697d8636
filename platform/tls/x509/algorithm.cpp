/*
 * Turns the DER of an AlgorithmIdentifier or a SubjectPublicKeyInfo into the enums that the rest
 * of the certificate code switches on. Each successful CBS read consumes what it returned, so the
 * checks that a cursor has run empty are what reject trailing data. Object identifiers are matched
 * by their content bytes against the constants below. A broken outer structure gives nullopt,
 * while a readable identifier that matches nothing gives kUnsupported, and so do PSS parameters
 * that fail at any step.
 */
#include "platform/tls/x509/algorithm.hpp"

#include <array>
#include <bit>

#include "platform/tls/x509/der.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

// Object identifier contents (X.690 section 8.19).
constexpr std::array<std::uint8_t, 9> kSha256WithRsa{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
constexpr std::array<std::uint8_t, 9> kSha384WithRsa{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c};
constexpr std::array<std::uint8_t, 9> kSha512WithRsa{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d};
constexpr std::array<std::uint8_t, 9> kRsaPss{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
constexpr std::array<std::uint8_t, 9> kRsaEncryption{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 9> kMgf1{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08};
constexpr std::array<std::uint8_t, 8> kEcdsaSha256{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr std::array<std::uint8_t, 8> kEcdsaSha384{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
constexpr std::array<std::uint8_t, 8> kEcdsaSha512{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04};
constexpr std::array<std::uint8_t, 3> kEd25519{0x2b, 0x65, 0x70};
constexpr std::array<std::uint8_t, 7> kEcPublicKey{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kP256{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kP384{0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 5> kP521{0x2b, 0x81, 0x04, 0x00, 0x23};
constexpr std::array<std::uint8_t, 9> kSha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> kSha384{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kSha512{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// kNone covers both an unreadable identifier and a hash outside these three, so callers of
// get_hash_identifier need a single test.
enum class Hash { kNone, kSha256, kSha384, kSha512 };

// NULL or absent parameters, as RFC 4055 section 2.1 lets either appear.
bool null_or_absent(CBS* parameters) {
  if (CBS_len(parameters) == 0) {
    return true;
  }
  // A NULL must have no contents and nothing after it: the bytes 05 00 pass, while 05 00 followed
  // by another element fails.
  CBS null;
  return CBS_get_asn1(parameters, &null, CBS_ASN1_NULL) && CBS_len(&null) == 0 && CBS_len(parameters) == 0;
}

// A hash AlgorithmIdentifier element (SEQUENCE { OID, NULL or absent }).
Hash get_hash_identifier(CBS* cbs) {
  // Takes one element from the caller's cursor and leaves whatever follows it there, so each
  // caller checks for leftovers itself.
  CBS identifier, oid;
  if (!CBS_get_asn1(cbs, &identifier, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&identifier, &oid, CBS_ASN1_OBJECT) ||
      !null_or_absent(&identifier)) {
    return Hash::kNone;
  }
  if (der::equals(oid, kSha256)) return Hash::kSha256;
  if (der::equals(oid, kSha384)) return Hash::kSha384;
  if (der::equals(oid, kSha512)) return Hash::kSha512;
  return Hash::kNone;
}

// In bytes, the unit in which PSS parameters state the salt length.
std::uint64_t digest_length(Hash hash) {
  switch (hash) {
    case Hash::kSha256:
      return 32;
    case Hash::kSha384:
      return 48;
    case Hash::kSha512:
      return 64;
    case Hash::kNone:
      break;
  }
  return 0;
}

// RSASSA-PSS-params (RFC 4055 section 3.1) limited to what the verification
// records support: SHA-2 hash, MGF1 with the same hash, salt as long as the
// digest, trailer 1. The SHA-1 defaults are refused.
SignatureAlgorithm pss_parameters(CBS* parameters) {
  // The cursor arrives just past the algorithm's OID, so the parameters have to fill the rest of
  // the identifier.
  CBS params, field, mgf, mgf_oid;
  if (!CBS_get_asn1(parameters, &params, CBS_ASN1_SEQUENCE) || CBS_len(parameters) != 0) {
    return SignatureAlgorithm::kUnsupported;
  }
  // Each field is an explicit tag around a complete inner element, so it is opened twice: first
  // the numbered wrapper, then the value inside, after which the wrapper must be empty.
  constexpr CBS_ASN1_TAG kExplicit = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED;
  // The syntax lets a field be left out to mean its default. Fields 0, 1 and 2 have defaults that
  // are not accepted here, so a missing one fails like a wrong one.
  if (!CBS_get_asn1(&params, &field, kExplicit | 0)) return SignatureAlgorithm::kUnsupported;
  Hash hash = get_hash_identifier(&field);
  if (hash == Hash::kNone || CBS_len(&field) != 0) return SignatureAlgorithm::kUnsupported;
  // The mask generation identifier carries its own hash identifier as its parameter. Comparing
  // that with `hash` also catches an unreadable one, because kNone was ruled out for `hash` above.
  if (!CBS_get_asn1(&params, &field, kExplicit | 1) || !CBS_get_asn1(&field, &mgf, CBS_ASN1_SEQUENCE) ||
      CBS_len(&field) != 0 || !CBS_get_asn1(&mgf, &mgf_oid, CBS_ASN1_OBJECT) || !der::equals(mgf_oid, kMgf1) ||
      get_hash_identifier(&mgf) != hash || CBS_len(&mgf) != 0) {
    return SignatureAlgorithm::kUnsupported;
  }
  // SHA-384, for example, needs a salt of exactly 48; a salt of 32 with that hash is unsupported
  // even though both values are valid on their own.
  std::uint64_t salt = 0;
  if (!CBS_get_asn1(&params, &field, kExplicit | 2) || !CBS_get_asn1_uint64(&field, &salt) || CBS_len(&field) != 0 ||
      salt != digest_length(hash)) {
    return SignatureAlgorithm::kUnsupported;
  }
  // The trailer may be left out, which means 1, or be written out as 1. Anything after it is
  // refused.
  if (CBS_len(&params) != 0) {
    std::uint64_t trailer = 0;
    if (!CBS_get_asn1(&params, &field, kExplicit | 3) || !CBS_get_asn1_uint64(&field, &trailer) ||
        CBS_len(&field) != 0 || trailer != 1 || CBS_len(&params) != 0) {
      return SignatureAlgorithm::kUnsupported;
    }
  }
  switch (hash) {
    case Hash::kSha256:
      return SignatureAlgorithm::kRsaPssSha256;
    case Hash::kSha384:
      return SignatureAlgorithm::kRsaPssSha384;
    case Hash::kSha512:
      return SignatureAlgorithm::kRsaPssSha512;
    case Hash::kNone:
      break;
  }
  return SignatureAlgorithm::kUnsupported;
}

// Counts from the highest set bit. The cursor is a copy, so skipping bytes does not move the
// caller's. A 257-byte integer made of a zero sign byte and then 0x80 or more gives 256 * 8 - 0 =
// 2048; the bytes 01 00 01 give 3 * 8 - 7 = 17.
std::size_t modulus_bits(CBS modulus) {
  while (CBS_len(&modulus) > 0 && CBS_data(&modulus)[0] == 0) {
    CBS_skip(&modulus, 1);
  }
  // A modulus of zero has been skipped entirely by now, and reading its first byte below would run
  // past the end.
  if (CBS_len(&modulus) == 0) {
    return 0;
  }
  return CBS_len(&modulus) * 8 - static_cast<std::size_t>(std::countl_zero(CBS_data(&modulus)[0]));
}

}  // namespace

std::optional<SignatureAlgorithm> parse_signature_algorithm(CBS contents) {
  CBS oid;
  // Once the OID is consumed, `contents` holds just the parameters, which is what the checks below
  // look at.
  if (!CBS_get_asn1(&contents, &oid, CBS_ASN1_OBJECT)) {
    return std::nullopt;
  }
  struct Simple {
    Bytes oid;
    SignatureAlgorithm algorithm;
    // Whether a NULL may stand in the parameters. The RSA PKCS#1 identifiers take either form; the
    // ECDSA and Ed25519 ones must have no parameters at all.
    bool null_allowed;
  };
  const Simple simple[] = {
      {kSha256WithRsa, SignatureAlgorithm::kRsaPkcs1Sha256, true},
      {kSha384WithRsa, SignatureAlgorithm::kRsaPkcs1Sha384, true},
      {kSha512WithRsa, SignatureAlgorithm::kRsaPkcs1Sha512, true},
      {kEcdsaSha256, SignatureAlgorithm::kEcdsaSha256, false},
      {kEcdsaSha384, SignatureAlgorithm::kEcdsaSha384, false},
      {kEcdsaSha512, SignatureAlgorithm::kEcdsaSha512, false},
      {kEd25519, SignatureAlgorithm::kEd25519, false},
  };
  for (const Simple& entry : simple) {
    if (der::equals(oid, entry.oid)) {
      // Wrong parameters after a known OID make the algorithm unsupported, not the certificate
      // malformed.
      bool parameters_ok = entry.null_allowed ? null_or_absent(&contents) : CBS_len(&contents) == 0;
      return parameters_ok ? entry.algorithm : SignatureAlgorithm::kUnsupported;
    }
  }
  if (der::equals(oid, kRsaPss)) {
    return pss_parameters(&contents);
  }
  return SignatureAlgorithm::kUnsupported;
}

std::optional<PublicKey> parse_public_key(Bytes spki) {
  CBS input, info, identifier, oid, key_bits;
  CBS_init(&input, spki.data(), spki.size());
  // `identifier` keeps its parameters after the OID is read, and the EC and Ed25519 branches
  // examine them later.
  if (!CBS_get_asn1(&input, &info, CBS_ASN1_SEQUENCE) || CBS_len(&input) != 0 ||
      !CBS_get_asn1(&info, &identifier, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&identifier, &oid, CBS_ASN1_OBJECT) ||
      !der::get_whole_bit_string(&info, &key_bits) || CBS_len(&info) != 0) {
    return std::nullopt;
  }
  // Starts as kUnsupported with 0 bits. An unknown OID or curve returns it unchanged, so a
  // certificate with such a key can still be read.
  PublicKey key;
  if (der::equals(oid, kRsaEncryption) || der::equals(oid, kRsaPss)) {
    CBS rsa_key, modulus, exponent;
    // An RSA key is a sequence of exactly two integers inside the bit string. Negative or
    // non-minimally encoded integers make the whole key malformed.
    if (!CBS_get_asn1(&key_bits, &rsa_key, CBS_ASN1_SEQUENCE) || CBS_len(&key_bits) != 0 ||
        !CBS_get_asn1(&rsa_key, &modulus, CBS_ASN1_INTEGER) || !CBS_get_asn1(&rsa_key, &exponent, CBS_ASN1_INTEGER) ||
        CBS_len(&rsa_key) != 0 || !CBS_is_unsigned_asn1_integer(&modulus) || !CBS_is_unsigned_asn1_integer(&exponent)) {
      return std::nullopt;
    }
    key.type = der::equals(oid, kRsaEncryption) ? KeyType::kRsa : KeyType::kRsaPss;
    key.rsa_bits = modulus_bits(modulus);
  } else if (der::equals(oid, kEcPublicKey)) {
    CBS curve;
    if (!CBS_get_asn1(&identifier, &curve, CBS_ASN1_OBJECT)) {
      return key;  // explicit curve parameters are not supported
    }
    // A curve OID that matches none of the three leaves the type at kUnsupported.
    if (der::equals(curve, kP256)) key.type = KeyType::kEcP256;
    if (der::equals(curve, kP384)) key.type = KeyType::kEcP384;
    if (der::equals(curve, kP521)) key.type = KeyType::kEcP521;
  } else if (der::equals(oid, kEd25519) && CBS_len(&identifier) == 0 && CBS_len(&key_bits) == 32) {
    // Parameters on the identifier or a key of another length than 32 bytes skip this branch and
    // leave the key unsupported.
    key.type = KeyType::kEd25519;
  }
  return key;
}

}  // namespace kelvo::platform::tls::x509
