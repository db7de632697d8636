// Key objects: reference counting, attaching a type's key method and
// material, and the parameter hooks.
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace qiz::lc::evp {

void set_method(EVP_PKEY* pkey, const EVP_PKEY_ASN1_METHOD* method, void* material) {
  if (pkey->ameth != nullptr && pkey->ameth->pkey_free != nullptr) {
    pkey->ameth->pkey_free(pkey);
  }
  pkey->ameth = method;
  pkey->type = method == nullptr ? EVP_PKEY_NONE : method->pkey_id;
  pkey->pkey = material;
}

}  // namespace qiz::lc::evp

using qiz::lc::evp::find_asn1_method;
using qiz::lc::evp::set_method;

EVP_PKEY* EVP_PKEY_new(void) {
  auto* pkey = static_cast<EVP_PKEY*>(OPENSSL_zalloc(sizeof(EVP_PKEY)));
  if (pkey != nullptr) {
    pkey->references = 1;
  }
  return pkey;
}

void EVP_PKEY_free(EVP_PKEY* pkey) {
  if (pkey == nullptr || !CRYPTO_refcount_dec_and_test_zero(&pkey->references)) {
    return;
  }
  set_method(pkey, nullptr, nullptr);
  OPENSSL_free(pkey);
}

int EVP_PKEY_up_ref(EVP_PKEY* pkey) {
  CRYPTO_refcount_inc(&pkey->references);
  return 1;
}

int EVP_PKEY_id(const EVP_PKEY* pkey) { return pkey->type; }

int EVP_PKEY_size(const EVP_PKEY* pkey) {
  return pkey != nullptr && pkey->ameth != nullptr && pkey->ameth->pkey_size != nullptr ? pkey->ameth->pkey_size(pkey)
                                                                                        : 0;
}

int EVP_PKEY_bits(const EVP_PKEY* pkey) {
  return pkey != nullptr && pkey->ameth != nullptr && pkey->ameth->pkey_bits != nullptr ? pkey->ameth->pkey_bits(pkey)
                                                                                        : 0;
}

int EVP_PKEY_set_type(EVP_PKEY* pkey, int type) {
  if (pkey != nullptr) {
    set_method(pkey, nullptr, nullptr);
  }
  const EVP_PKEY_ASN1_METHOD* method = find_asn1_method(type);
  if (method == nullptr) {
    qiz::lc::evp::report_unsupported_algorithm(type);
    return 0;
  }
  if (pkey != nullptr) {
    set_method(pkey, method, nullptr);
  }
  return 1;
}

int EVP_PKEY_assign(EVP_PKEY* pkey, int type, void* key) {
  switch (type) {
    case EVP_PKEY_RSA:
      return EVP_PKEY_assign_RSA(pkey, static_cast<RSA*>(key));
    case EVP_PKEY_DSA:
      return EVP_PKEY_assign_DSA(pkey, static_cast<DSA*>(key));
    case EVP_PKEY_EC:
      return EVP_PKEY_assign_EC_KEY(pkey, static_cast<EC_KEY*>(key));
    default:
      if (!EVP_PKEY_set_type(pkey, type)) {
        return 0;
      }
      pkey->pkey = key;
      return key != nullptr;
  }
}

int EVP_PKEY_missing_parameters(const EVP_PKEY* pkey) {
  return pkey->ameth != nullptr && pkey->ameth->param_missing != nullptr ? pkey->ameth->param_missing(pkey) : 0;
}

int EVP_PKEY_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a->type != b->type) {
    return -1;
  }
  return a->ameth != nullptr && a->ameth->param_cmp != nullptr ? a->ameth->param_cmp(a, b) : -2;
}

int EVP_PKEY_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  if (to->type == EVP_PKEY_NONE) {
    set_method(to, from->ameth, nullptr);
  } else if (to->type != from->type) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  if (EVP_PKEY_missing_parameters(from)) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  if (EVP_PKEY_missing_parameters(to)) {
    return from->ameth != nullptr && from->ameth->param_copy != nullptr ? from->ameth->param_copy(to, from) : 0;
  }
  if (EVP_PKEY_cmp_parameters(to, from) == 1) {
    return 1;
  }
  OPENSSL_PUT_ERROR(EVP, EVP_R_DIFFERENT_PARAMETERS);
  return 0;
}

int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len) {
  if (pkey->ameth == nullptr || pkey->ameth->get_pub_raw == nullptr) {
    return qiz::lc::evp::report_not_supported();
  }
  return pkey->ameth->get_pub_raw(pkey, out, out_len);
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* /*engine*/, const uint8_t* in, size_t len) {
  if (type != EVP_PKEY_X25519 && type != EVP_PKEY_ED25519 && type != EVP_PKEY_ED25519PH) {
    qiz::lc::evp::report_unsupported_algorithm(type);
    return nullptr;
  }
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr) {
    return nullptr;
  }
  set_method(pkey, find_asn1_method(type), nullptr);
  if (!pkey->ameth->set_pub_raw(pkey, in, len)) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}
