// The key-method table and the algorithm lookup the key parsers share.
#pragma once

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace qiz::lc::evp {

extern const EVP_PKEY_ASN1_METHOD kEcAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kDsaAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kDhAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kRsaAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kRsaPssAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kHmacAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kPqdsaAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kKemAsn1Method;
extern const EVP_PKEY_ASN1_METHOD kEd25519Asn1Method;
extern const EVP_PKEY_ASN1_METHOD kX25519Asn1Method;
extern const EVP_PKEY_ASN1_METHOD kEd25519phAsn1Method;

// Reads the algorithm OBJECT IDENTIFIER from the front of the
// AlgorithmIdentifier contents in cbs (the rest are the parameters) into
// *out_oid and returns the key method it selects, or null.
const EVP_PKEY_ASN1_METHOD* parse_key_type(CBS* cbs, CBS* out_oid);

// Drops the unused-bits octet of a key's BIT STRING contents, which must
// be 0.
bool take_key_bits(CBS* bit_string);

// What follows a PrivateKeyInfo's privateKey: optional [0] attributes
// (skipped), an optional [1] public key (version 1 only), and nothing else.
bool parse_private_key_tail(CBS* tail, uint64_t version, CBS* out_public_key, int* out_has_public_key);

// What the ML-KEM and ML-DSA encodings share. A set's algorithm identifier
// is its OID alone: the registered number of oid, or NID_undef when params
// is not empty.
int pq_algorithm_nid(const CBS* oid, const CBS* params);

// SubjectPublicKeyInfo { { oid }, BIT STRING { 0x00, key } }; reason 105 on
// a failed write.
int pq_write_public_key(CBB* out, const uint8_t* oid, size_t oid_len, const uint8_t* key, size_t key_len);

// PrivateKeyInfo version 0 { { oid }, OCTET STRING { tag { bytes } } };
// reason 105 on a failed write.
int pq_write_private_key(CBB* out, const uint8_t* oid, size_t oid_len, CBS_ASN1_TAG tag, const uint8_t* bytes,
                         size_t len);

// A raw accessor's output: without out only the length; a short buffer is
// reason 100; a missing length is library 14 reason 67.
int pq_copy_raw(const uint8_t* value, size_t len, uint8_t* out, size_t* out_len);

// pub_cmp of two keys of one family: -2 when a set or key is missing, 0 for
// different sets, else whether the public keys are equal.
int pq_public_cmp(const void* set_a, const void* set_b, const uint8_t* a, const uint8_t* b, size_t len);

}  // namespace qiz::lc::evp
