/*
 * Parses one DER certificate into a Certificate whose views point into its own shared copy of the
 * input. parse_certificate splits the outer sequence into signed part, algorithm and signature,
 * then parse_tbs reads the signed fields. They must be read in their encoded order, because every
 * read advances the same cursor. The partly filled Certificate is passed by value, so a failure
 * returns just an error.
 */
#include "platform/tls/x509/certificate.hpp"

#include "platform/tls/x509/algorithm.hpp"
#include "platform/tls/x509/der.hpp"
#include "platform/tls/x509/extensions.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

constexpr CBS_ASN1_TAG kExplicit = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED;

// The whole Name element is kept beside its comparable form.
bool get_name(CBS* cbs, Bytes* out, DistinguishedName* name, std::vector<std::string>* email_addresses = nullptr) {
  CBS element;
  // The view of the element has to be taken before get_distinguished_name consumes it.
  if (!CBS_get_any_asn1_element(cbs, &element, nullptr, nullptr)) {
    return false;
  }
  *out = der::view(element);
  return get_distinguished_name(&element, name, email_addresses) && CBS_len(&element) == 0;
}

// Yields the identifier twice: whole, for comparing bytes, and as bare contents, for parsing.
bool get_algorithm(CBS* cbs, CBS* element, CBS* contents) {
  if (!CBS_get_any_asn1_element(cbs, element, nullptr, nullptr)) {
    return false;
  }
  CBS copy = *element;
  return CBS_get_asn1(&copy, contents, CBS_ASN1_SEQUENCE) && CBS_len(&copy) == 0;
}

std::expected<Certificate, CertError> parse_tbs(Certificate certificate, CBS tbs, SignatureAlgorithm outer_algorithm,
                                                const CBS& outer_element) {
  const auto malformed = std::unexpected(CertError::kMalformed);
  CBS version_field, serial, algorithm_element, algorithm, validity, spki, extensions_field, extensions;
  // The encoded number is one less than the version, so 0 is v1 and 2 is v3. It stays 0 when the
  // field is absent.
  std::uint64_t version = 0;
  int present = 0;
  if (!CBS_get_optional_asn1(&tbs, &version_field, &present, kExplicit | 0)) {
    return malformed;
  }
  // DER leaves out the default v1, and versions beyond v3 do not exist.
  if (present &&
      (!CBS_get_asn1_uint64(&version_field, &version) || CBS_len(&version_field) != 0 || version == 0 || version > 2)) {
    return malformed;
  }
  // The serial number is checked but not kept. The algorithm inside the signed part must match the
  // outer one byte for byte, which ties the unsigned outer identifier to signed data.
  if (!CBS_get_asn1(&tbs, &serial, CBS_ASN1_INTEGER) || !CBS_is_valid_asn1_integer(&serial, nullptr) ||
      !get_algorithm(&tbs, &algorithm_element, &algorithm) ||
      !der::equals(algorithm_element, der::view(outer_element)) ||
      !get_name(&tbs, &certificate.issuer, &certificate.issuer_name) ||
      !CBS_get_asn1(&tbs, &validity, CBS_ASN1_SEQUENCE) || !der::get_time(&validity, &certificate.not_before) ||
      !der::get_time(&validity, &certificate.not_after) || CBS_len(&validity) != 0 ||
      !get_name(&tbs, &certificate.subject, &certificate.subject_name, &certificate.subject_email_addresses) ||
      !CBS_get_any_asn1_element(&tbs, &spki, nullptr, nullptr)) {
    return malformed;
  }
  certificate.signature_algorithm = outer_algorithm;
  certificate.spki = der::view(spki);
  std::optional<PublicKey> key = parse_public_key(certificate.spki);
  // Just a malformed key stops here; an unsupported type passes through in `key`.
  if (!key) {
    return malformed;
  }
  certificate.key = *key;
  // Unique identifiers (v2 and v3) are read past.
  for (unsigned tag : {1u, 2u}) {
    // A null output discards the field. Either identifier in a v1 certificate is malformed.
    if (!CBS_get_optional_asn1(&tbs, nullptr, &present, CBS_ASN1_CONTEXT_SPECIFIC | tag) || (present && version == 0)) {
      return malformed;
    }
  }
  if (!CBS_get_optional_asn1(&tbs, &extensions_field, &present, kExplicit | 3) || CBS_len(&tbs) != 0) {
    return malformed;
  }
  if (present) {
    // Extensions exist only in v3, which is encoded as 2.
    if (version != 2 || !CBS_get_asn1(&extensions_field, &extensions, CBS_ASN1_SEQUENCE) ||
        CBS_len(&extensions_field) != 0) {
      return malformed;
    }
    // The error is passed on as it is, so an unknown critical extension stays distinct from
    // kMalformed.
    if (auto parsed = parse_extensions(extensions, certificate); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  return certificate;
}

}  // namespace

// Compares the comparable forms, not the raw bytes in `issuer` and `subject`, so names that differ
// in letter case or spacing of their text can match.
bool Certificate::self_issued() const { return issuer_name == subject_name; }

std::expected<Certificate, CertError> parse_certificate(Bytes der) {
  Certificate certificate;
  // Every view is taken from this heap copy, not from the caller's bytes. Moving or copying the
  // Certificate shares the allocation and leaves the views valid.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(der.begin(), der.end());
  certificate.storage = storage;
  certificate.der = *storage;
  CBS input, outer, tbs_element, tbs, algorithm_element, algorithm, signature;
  CBS_init(&input, storage->data(), storage->size());
  if (!CBS_get_asn1(&input, &outer, CBS_ASN1_SEQUENCE) || CBS_len(&input) != 0 ||
      !CBS_get_any_asn1_element(&outer, &tbs_element, nullptr, nullptr) ||
      !get_algorithm(&outer, &algorithm_element, &algorithm) || !der::get_whole_bit_string(&outer, &signature) ||
      CBS_len(&outer) != 0) {
    return std::unexpected(CertError::kMalformed);
  }
  // Opening a copy leaves `tbs_element` with its header, which the signature covers.
  tbs = tbs_element;
  CBS tbs_contents;
  std::optional<SignatureAlgorithm> signature_algorithm = parse_signature_algorithm(algorithm);
  if (!CBS_get_asn1(&tbs, &tbs_contents, CBS_ASN1_SEQUENCE) || CBS_len(&tbs) != 0 || !signature_algorithm) {
    return std::unexpected(CertError::kMalformed);
  }
  certificate.tbs = der::view(tbs_element);
  certificate.signature = der::view(signature);
  return parse_tbs(std::move(certificate), tbs_contents, *signature_algorithm, algorithm_element);
}

}  // namespace kelvo::platform::tls::x509
