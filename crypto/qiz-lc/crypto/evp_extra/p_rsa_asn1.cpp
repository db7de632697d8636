// RSA keys (RFC 8017 appendix A.1) in SubjectPublicKeyInfo and
// PrivateKeyInfo, and RSA-PSS keys (RFC 4055), which are read only and keep
// the RSASSA-PSS-params they carry as the key's signing restrictions.
#include <qiz-lc/err.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"

namespace {

const RSA* rsa_key(const EVP_PKEY* pkey) { return static_cast<const RSA*>(pkey->pkey); }

int rsa_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

// The key must fill its container exactly.
RSA* parse_whole(RSA* (*parse)(CBS*), CBS* key) {
  RSA* rsa = parse(key);
  if (rsa != nullptr && CBS_len(key) != 0) {
    RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

bool is_one_null(CBS* params) {
  CBS null;
  return CBS_get_asn1(params, &null, CBS_ASN1_NULL) && CBS_len(&null) == 0 && CBS_len(params) == 0;
}

int rsa_pub_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* /*params*/, CBS* key) {
  RSA* rsa = parse_whole(RSA_parse_public_key, key);
  if (rsa == nullptr) {
    return rsa_fail(EVP_R_DECODE_ERROR);
  }
  qiz::lc::evp::set_method(out, out->ameth, rsa);
  return 1;
}

int rsa_priv_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* public_key) {
  if (public_key != nullptr || !is_one_null(params)) {
    return rsa_fail(EVP_R_DECODE_ERROR);
  }
  RSA* rsa = parse_whole(RSA_parse_private_key, key);
  if (rsa == nullptr) {
    return rsa_fail(EVP_R_DECODE_ERROR);
  }
  qiz::lc::evp::set_method(out, out->ameth, rsa);
  return 1;
}

int nid_or_sha1(const RSA_PSS_ALGOR_ID* algor) { return algor == nullptr ? NID_sha1 : algor->nid; }

// A key naming an MGF1 digest other than its hash is refused: RFC 8017
// recommends one hash for both, and a key restricted to a mix is almost
// certainly a mistake. An absent MGF1 field keeps its SHA-1 default.
bool mask_digest_is_the_hash(const RSASSA_PSS_PARAMS* pss) {
  return pss == nullptr || pss->mask_gen_algor == nullptr ||
         nid_or_sha1(pss->mask_gen_algor->one_way_hash) == nid_or_sha1(pss->hash_algor);
}

// The PSS parameters go with the key; a [1] public key is ignored.
int pss_decode(EVP_PKEY* out, CBS* params, CBS* key, RSA* (*parse)(CBS*)) {
  RSASSA_PSS_PARAMS* pss = nullptr;
  if (!RSASSA_PSS_parse_params(params, &pss) || !mask_digest_is_the_hash(pss)) {
    RSASSA_PSS_PARAMS_free(pss);
    return rsa_fail(EVP_R_DECODE_ERROR);
  }
  RSA* rsa = parse_whole(parse, key);
  if (rsa == nullptr) {
    RSASSA_PSS_PARAMS_free(pss);
    return rsa_fail(EVP_R_DECODE_ERROR);
  }
  rsa->pss_params = pss;
  qiz::lc::evp::set_method(out, out->ameth, rsa);
  return 1;
}

int pss_pub_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
  return pss_decode(out, params, key, RSA_parse_public_key);
}

int pss_priv_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* /*public_key*/) {
  return pss_decode(out, params, key, RSA_parse_private_key);
}

// SEQUENCE { OID rsaEncryption, NULL }.
bool add_algorithm(CBB* out, const EVP_PKEY* pkey) {
  CBB algorithm, oid, null;
  return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) && CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&oid, pkey->ameth->oid, pkey->ameth->oid_len) &&
         CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL) && CBB_flush(out);
}

int rsa_pub_encode(CBB* out, const EVP_PKEY* pkey) {
  CBB spki, bits;
  if (rsa_key(pkey) == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !add_algorithm(&spki, pkey) ||
      !CBB_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !CBB_add_u8(&bits, 0) ||
      !RSA_marshal_public_key(&bits, rsa_key(pkey)) || !CBB_flush(out)) {
    return rsa_fail(EVP_R_ENCODE_ERROR);
  }
  return 1;
}

int rsa_priv_encode(CBB* out, const EVP_PKEY* pkey) {
  CBB info, private_key;
  if (rsa_key(pkey) == nullptr || !CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
      !add_algorithm(&info, pkey) || !CBB_add_asn1(&info, &private_key, CBS_ASN1_OCTETSTRING) ||
      !RSA_marshal_private_key(&private_key, rsa_key(pkey)) || !CBB_flush(out)) {
    return rsa_fail(EVP_R_ENCODE_ERROR);
  }
  return 1;
}

int rsa_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  const RSA* key_a = rsa_key(a);
  const RSA* key_b = rsa_key(b);
  if (key_a == nullptr || key_b == nullptr) {
    return -2;
  }
  return BN_cmp(RSA_get0_n(key_a), RSA_get0_n(key_b)) == 0 && BN_cmp(RSA_get0_e(key_a), RSA_get0_e(key_b)) == 0;
}

int rsa_opaque(const EVP_PKEY* pkey) { return RSA_is_opaque(rsa_key(pkey)); }

int rsa_size(const EVP_PKEY* pkey) { return static_cast<int>(RSA_size(rsa_key(pkey))); }

int rsa_bits(const EVP_PKEY* pkey) { return static_cast<int>(RSA_bits(rsa_key(pkey))); }

void rsa_free(EVP_PKEY* pkey) {
  RSA_free(static_cast<RSA*>(pkey->pkey));
  pkey->pkey = nullptr;
}

// What both families share: the OID 1.2.840.113549.1.1.last_arc, comparison,
// size, bits and release.
constexpr EVP_PKEY_ASN1_METHOD rsa_family(int type, uint8_t last_arc, const char* pem_str, const char* info) {
  EVP_PKEY_ASN1_METHOD method{};
  method.pkey_id = type;
  const uint8_t oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, last_arc};
  for (uint8_t byte : oid) {
    method.oid[method.oid_len++] = byte;
  }
  method.pem_str = pem_str;
  method.info = info;
  method.pub_cmp = rsa_pub_cmp;
  method.pkey_opaque = rsa_opaque;
  method.pkey_size = rsa_size;
  method.pkey_bits = rsa_bits;
  method.pkey_free = rsa_free;
  return method;
}

constexpr EVP_PKEY_ASN1_METHOD rsa_method() {
  EVP_PKEY_ASN1_METHOD method = rsa_family(EVP_PKEY_RSA, 0x01, "RSA", "RSA keys");
  method.pub_decode = rsa_pub_decode;
  method.pub_encode = rsa_pub_encode;
  method.priv_decode = rsa_priv_decode;
  method.priv_encode = rsa_priv_encode;
  return method;
}

constexpr EVP_PKEY_ASN1_METHOD rsa_pss_method() {
  EVP_PKEY_ASN1_METHOD method = rsa_family(EVP_PKEY_RSA_PSS, 0x0a, "RSA-PSS", "RSA-PSS keys");
  method.pub_decode = pss_pub_decode;
  method.priv_decode = pss_priv_decode;
  return method;
}

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_ASN1_METHOD kRsaAsn1Method = rsa_method();
const EVP_PKEY_ASN1_METHOD kRsaPssAsn1Method = rsa_pss_method();

}  // namespace qiz::lc::evp

int EVP_PKEY_assign_RSA(EVP_PKEY* pkey, RSA* key) {
  if (key == nullptr) {
    return 0;
  }
  qiz::lc::evp::set_method(pkey, &qiz::lc::evp::kRsaAsn1Method, key);
  return 1;
}

int EVP_PKEY_set1_RSA(EVP_PKEY* pkey, RSA* key) {
  if (!EVP_PKEY_assign_RSA(pkey, key)) {
    return 0;
  }
  RSA_up_ref(key);
  return 1;
}

RSA* EVP_PKEY_get0_RSA(const EVP_PKEY* pkey) {
  if (pkey->type != EVP_PKEY_RSA && pkey->type != EVP_PKEY_RSA_PSS) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    return nullptr;
  }
  return static_cast<RSA*>(pkey->pkey);
}
