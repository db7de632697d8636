// Diffie-Hellman public keys (PKCS #3): SubjectPublicKeyInfo with the
// DHParameter and the public value, and the domain-parameter hooks key
// agreement needs. DH keys have no private-key encoding.
#include <qiz-lc/bn.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

constexpr uint8_t kDhOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};  // 1.2.840.113549.1.3.1

DH* dh_of(const EVP_PKEY* pkey) { return static_cast<DH*>(pkey->pkey); }

int dh_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

bool dh_has_parameters(const DH* dh) { return dh != nullptr && dh->p != nullptr && dh->g != nullptr; }

// The peer's value must be one DH_check_pub_key finds no fault in.
bool is_sound_dh_public_value(const DH* dh, const BIGNUM* value) {
  int flags = 0;
  return DH_check_pub_key(dh, value, &flags) && flags == 0;
}

int dh_pub_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key_bytes) {
  if (CBS_len(params) == 0 || CBS_len(key_bytes) == 0) {
    return dh_fail(EVP_R_DECODE_ERROR);
  }
  DH* dh = DH_parse_parameters(params);
  BIGNUM* value = dh == nullptr ? nullptr : BN_new();
  if (value == nullptr || !BN_parse_asn1_unsigned(key_bytes, value) || CBS_len(key_bytes) != 0 ||
      !is_sound_dh_public_value(dh, value)) {
    BN_free(value);
    DH_free(dh);
    return dh_fail(EVP_R_DECODE_ERROR);
  }
  dh->pub_key = value;
  qiz::lc::evp::set_method(out, out->ameth, dh);
  return 1;
}

int dh_pub_encode(CBB* out, const EVP_PKEY* pkey) {
  const DH* dh = dh_of(pkey);
  CBB spki, algorithm, oid, bits;
  if (dh == nullptr || dh->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) || !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, kDhOid, sizeof(kDhOid)) || !DH_marshal_parameters(&algorithm, dh) ||
      !CBB_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !CBB_add_u8(&bits, 0) ||
      !BN_marshal_asn1(&bits, dh->pub_key) || !CBB_flush(out)) {
    return dh_fail(EVP_R_ENCODE_ERROR);
  }
  return 1;
}

int dh_param_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DH* dh_a = dh_of(a);
  const DH* dh_b = dh_of(b);
  if (!dh_has_parameters(dh_a) || !dh_has_parameters(dh_b)) {
    return -2;
  }
  return BN_cmp(dh_a->p, dh_b->p) == 0 && BN_cmp(dh_a->g, dh_b->g) == 0;
}

int dh_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  const int same_parameters = dh_param_cmp(a, b);
  if (same_parameters != 1) {
    return same_parameters;
  }
  const BIGNUM* value_a = dh_of(a)->pub_key;
  const BIGNUM* value_b = dh_of(b)->pub_key;
  if (value_a == nullptr || value_b == nullptr) {
    return -2;
  }
  return BN_cmp(value_a, value_b) == 0;
}

int dh_size(const EVP_PKEY* pkey) { return dh_has_parameters(dh_of(pkey)) ? DH_size(dh_of(pkey)) : 0; }

int dh_bits(const EVP_PKEY* pkey) {
  return dh_has_parameters(dh_of(pkey)) ? static_cast<int>(DH_num_bits(dh_of(pkey))) : 0;
}

int dh_param_missing(const EVP_PKEY* pkey) { return !dh_has_parameters(dh_of(pkey)); }

int dh_param_copy(EVP_PKEY* to, const EVP_PKEY* from) {
  const DH* source = dh_of(from);
  if (!dh_has_parameters(source)) {
    return dh_fail(EVP_R_MISSING_PARAMETERS);
  }
  if (dh_of(to) == nullptr) {
    DH* dh = DH_new();
    if (dh == nullptr) {
      return 0;
    }
    qiz::lc::evp::set_method(to, to->ameth, dh);
  }
  BIGNUM* p = BN_dup(source->p);
  BIGNUM* q = source->q == nullptr ? nullptr : BN_dup(source->q);
  BIGNUM* g = BN_dup(source->g);
  if (p == nullptr || g == nullptr || (source->q != nullptr && q == nullptr) || !DH_set0_pqg(dh_of(to), p, q, g)) {
    BN_free(p);
    BN_free(q);
    BN_free(g);
    return 0;
  }
  return 1;
}

void dh_free(EVP_PKEY* pkey) {
  DH_free(dh_of(pkey));
  pkey->pkey = nullptr;
}

constexpr EVP_PKEY_ASN1_METHOD dh_asn1_method() {
  EVP_PKEY_ASN1_METHOD method{};
  method.pkey_id = EVP_PKEY_DH;
  for (uint8_t byte : kDhOid) {
    method.oid[method.oid_len++] = byte;
  }
  method.pem_str = "DH";
  method.info = "Diffie-Hellman keys";
  method.pub_decode = dh_pub_decode;
  method.pub_encode = dh_pub_encode;
  method.pub_cmp = dh_pub_cmp;
  method.pkey_size = dh_size;
  method.pkey_bits = dh_bits;
  method.param_missing = dh_param_missing;
  method.param_copy = dh_param_copy;
  method.param_cmp = dh_param_cmp;
  method.pkey_free = dh_free;
  return method;
}

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_ASN1_METHOD kDhAsn1Method = dh_asn1_method();

}  // namespace qiz::lc::evp
