// DSA keys (RFC 3279): SubjectPublicKeyInfo with Dss-Parms and the public
// value, PrivateKeyInfo with the private value alone (the public one is
// recomputed), and the domain-parameter hooks.
#include <qiz-lc/bn.h>
#include <qiz-lc/dsa.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"

namespace {

constexpr uint8_t kDsaOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};  // 1.2.840.10040.4.1

DSA* dsa_of(const EVP_PKEY* pkey) { return static_cast<DSA*>(pkey->pkey); }

int dsa_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

// Dss-Parms filling the parameters exactly.
DSA* parse_dss_parms(CBS* params) {
  DSA* dsa = DSA_parse_parameters(params);
  if (dsa != nullptr && CBS_len(params) != 0) {
    DSA_free(dsa);
    return nullptr;
  }
  return dsa;
}

// One INTEGER filling the key bytes exactly. Cleared on failure, as it may
// be the private value.
BIGNUM* parse_dsa_value(CBS* key_bytes) {
  BIGNUM* value = BN_new();
  if (value == nullptr || !BN_parse_asn1_unsigned(key_bytes, value) || CBS_len(key_bytes) != 0) {
    BN_clear_free(value);
    return nullptr;
  }
  return value;
}

bool dsa_has_parameters(const DSA* dsa) {
  return dsa != nullptr && dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
}

// SEQUENCE { OID id-dsa, Dss-Parms when the key has them }.
bool write_dsa_algorithm(CBB* out, const DSA* dsa) {
  CBB algorithm, oid;
  return CBB_add_asn1(out, &algorithm, CBS_ASN1_SEQUENCE) && CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&oid, kDsaOid, sizeof(kDsaOid)) &&
         (!dsa_has_parameters(dsa) || DSA_marshal_parameters(&algorithm, dsa)) && CBB_flush(out);
}

int dsa_pub_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key_bytes) {
  DSA* dsa = parse_dss_parms(params);
  if (dsa == nullptr || (dsa->pub_key = parse_dsa_value(key_bytes)) == nullptr) {
    DSA_free(dsa);
    return dsa_fail(EVP_R_DECODE_ERROR);
  }
  qiz::lc::evp::set_method(out, out->ameth, dsa);
  return 1;
}

int dsa_pub_encode(CBB* out, const EVP_PKEY* pkey) {
  const DSA* dsa = dsa_of(pkey);
  CBB spki, bits;
  if (dsa == nullptr || dsa->pub_key == nullptr || !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) ||
      !write_dsa_algorithm(&spki, dsa) || !CBB_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || !CBB_add_u8(&bits, 0) ||
      !BN_marshal_asn1(&bits, dsa->pub_key) || !CBB_flush(out)) {
    return dsa_fail(EVP_R_ENCODE_ERROR);
  }
  return 1;
}

int dsa_pub_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DSA* dsa_a = dsa_of(a);
  const DSA* dsa_b = dsa_of(b);
  if (dsa_a == nullptr || dsa_b == nullptr || dsa_a->pub_key == nullptr || dsa_b->pub_key == nullptr) {
    return -2;
  }
  return BN_cmp(dsa_a->pub_key, dsa_b->pub_key) == 0;
}

// y = g^x mod p for a key that passed the key check.
bool compute_dsa_public_value(DSA* dsa) {
  BN_CTX* ctx = BN_CTX_new();
  dsa->pub_key = BN_new();
  const BN_MONT_CTX* mont = nullptr;
  const bool ok = ctx != nullptr && dsa->pub_key != nullptr && (mont = qiz::lc::dsa::dsa_mont_p(dsa, ctx)) != nullptr &&
                  BN_mod_exp_mont_consttime(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx, mont);
  BN_CTX_free(ctx);
  return ok;
}

int dsa_priv_decode(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key_bytes, CBS* public_key) {
  if (public_key != nullptr) {
    return dsa_fail(EVP_R_DECODE_ERROR);
  }
  DSA* dsa = parse_dss_parms(params);
  if (dsa == nullptr || (dsa->priv_key = parse_dsa_value(key_bytes)) == nullptr || !dsa_check_key(dsa) ||
      !compute_dsa_public_value(dsa)) {
    DSA_free(dsa);
    return dsa_fail(EVP_R_DECODE_ERROR);
  }
  qiz::lc::evp::set_method(out, out->ameth, dsa);
  return 1;
}

int dsa_priv_encode(CBB* out, const EVP_PKEY* pkey) {
  const DSA* dsa = dsa_of(pkey);
  if (dsa == nullptr || dsa->priv_key == nullptr) {
    return dsa_fail(EVP_R_MISSING_PARAMETERS);
  }
  CBB info, private_key;
  if (!CBB_add_asn1(out, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
      !write_dsa_algorithm(&info, dsa) || !CBB_add_asn1(&info, &private_key, CBS_ASN1_OCTETSTRING) ||
      !BN_marshal_asn1(&private_key, dsa->priv_key) || !CBB_flush(out)) {
    return dsa_fail(EVP_R_ENCODE_ERROR);
  }
  return 1;
}

int dsa_size(const EVP_PKEY* pkey) { return dsa_of(pkey) == nullptr ? 0 : DSA_size(dsa_of(pkey)); }

int dsa_bits(const EVP_PKEY* pkey) {
  const DSA* dsa = dsa_of(pkey);
  return dsa == nullptr || dsa->p == nullptr ? 0 : static_cast<int>(BN_num_bits(dsa->p));
}

int dsa_param_missing(const EVP_PKEY* pkey) { return !dsa_has_parameters(dsa_of(pkey)); }

// Replaces field with a copy of value.
bool replace_with_dsa_copy(BIGNUM** field, const BIGNUM* value) {
  BIGNUM* copy = BN_dup(value);
  if (copy == nullptr) {
    return false;
  }
  BN_free(*field);
  *field = copy;
  return true;
}

int dsa_param_copy(EVP_PKEY* to, const EVP_PKEY* from) {
  const DSA* source = dsa_of(from);
  if (!dsa_has_parameters(source)) {
    return dsa_fail(EVP_R_MISSING_PARAMETERS);
  }
  if (dsa_of(to) == nullptr) {
    DSA* dsa = DSA_new();
    if (dsa == nullptr) {
      return 0;
    }
    qiz::lc::evp::set_method(to, to->ameth, dsa);
  }
  DSA* target = dsa_of(to);
  return replace_with_dsa_copy(&target->p, source->p) && replace_with_dsa_copy(&target->q, source->q) &&
         replace_with_dsa_copy(&target->g, source->g);
}

int dsa_param_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DSA* dsa_a = dsa_of(a);
  const DSA* dsa_b = dsa_of(b);
  if (!dsa_has_parameters(dsa_a) || !dsa_has_parameters(dsa_b)) {
    return -2;
  }
  return BN_cmp(dsa_a->p, dsa_b->p) == 0 && BN_cmp(dsa_a->q, dsa_b->q) == 0 && BN_cmp(dsa_a->g, dsa_b->g) == 0;
}

void dsa_free(EVP_PKEY* pkey) {
  DSA_free(dsa_of(pkey));
  pkey->pkey = nullptr;
}

constexpr EVP_PKEY_ASN1_METHOD dsa_asn1_method() {
  EVP_PKEY_ASN1_METHOD method{};
  method.pkey_id = EVP_PKEY_DSA;
  for (uint8_t byte : kDsaOid) {
    method.oid[method.oid_len++] = byte;
  }
  method.pem_str = "DSA";
  method.info = "DSA keys";
  method.pub_decode = dsa_pub_decode;
  method.pub_encode = dsa_pub_encode;
  method.pub_cmp = dsa_pub_cmp;
  method.priv_decode = dsa_priv_decode;
  method.priv_encode = dsa_priv_encode;
  method.pkey_size = dsa_size;
  method.pkey_bits = dsa_bits;
  method.param_missing = dsa_param_missing;
  method.param_copy = dsa_param_copy;
  method.param_cmp = dsa_param_cmp;
  method.pkey_free = dsa_free;
  return method;
}

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_ASN1_METHOD kDsaAsn1Method = dsa_asn1_method();

}  // namespace qiz::lc::evp

int EVP_PKEY_assign_DSA(EVP_PKEY* pkey, DSA* key) {
  if (key == nullptr) {
    return 0;
  }
  qiz::lc::evp::set_method(pkey, &qiz::lc::evp::kDsaAsn1Method, key);
  return 1;
}
