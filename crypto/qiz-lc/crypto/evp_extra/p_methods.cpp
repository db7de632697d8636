// The eleven key methods in the order the parsers search them.
#include <qiz-lc/mem.h>
#include <qiz-lc/obj.h>

#include "crypto/qiz-lc/crypto/evp_extra/internal.hpp"

namespace {

using qiz::lc::evp::kDhAsn1Method;
using qiz::lc::evp::kDsaAsn1Method;
using qiz::lc::evp::kEcAsn1Method;
using qiz::lc::evp::kEd25519Asn1Method;
using qiz::lc::evp::kEd25519phAsn1Method;
using qiz::lc::evp::kHmacAsn1Method;
using qiz::lc::evp::kKemAsn1Method;
using qiz::lc::evp::kPqdsaAsn1Method;
using qiz::lc::evp::kRsaAsn1Method;
using qiz::lc::evp::kRsaPssAsn1Method;
using qiz::lc::evp::kX25519Asn1Method;

const EVP_PKEY_ASN1_METHOD* const kMethods[] = {&kRsaAsn1Method,
                                                &kRsaPssAsn1Method,
                                                &kEcAsn1Method,
                                                &kDsaAsn1Method,
                                                &kEd25519Asn1Method,
                                                &kX25519Asn1Method,
                                                &kPqdsaAsn1Method,
                                                &kKemAsn1Method,
                                                &kHmacAsn1Method,
                                                &kDhAsn1Method,
                                                &kEd25519phAsn1Method};

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_ASN1_METHOD* find_asn1_method(int type) {
  for (const EVP_PKEY_ASN1_METHOD* method : kMethods) {
    if (method->pkey_id == type) {
      return method;
    }
  }
  return nullptr;
}

const EVP_PKEY_ASN1_METHOD* parse_key_type(CBS* cbs, CBS* out_oid) {
  if (!CBS_get_asn1(cbs, out_oid, CBS_ASN1_OBJECT)) {
    return nullptr;
  }
  for (const EVP_PKEY_ASN1_METHOD* method : kMethods) {
    if (method->oid_len == CBS_len(out_oid) && CRYPTO_memcmp(method->oid, CBS_data(out_oid), method->oid_len) == 0) {
      return method;
    }
  }
  switch (OBJ_cbs2nid(out_oid)) {
    case NID_rsa:
    case NID_rsaesOaep:
      return &kRsaAsn1Method;
    case NID_MLDSA44:
    case NID_MLDSA65:
    case NID_MLDSA87:
      return &kPqdsaAsn1Method;
    case NID_MLKEM512:
    case NID_MLKEM768:
    case NID_MLKEM1024:
      return &kKemAsn1Method;
    default:
      return nullptr;
  }
}

}  // namespace qiz::lc::evp
