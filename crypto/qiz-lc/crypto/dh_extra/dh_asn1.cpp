// The DHParameter structure of PKCS #3:
// SEQUENCE { prime INTEGER, base INTEGER, privateValueLength INTEGER OPTIONAL }.
#include <cstdint>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

// Converts DH parameters between DER and a DH object. DH_parse_parameters reads one SEQUENCE from
// the front of the CBS into a fresh object and hands it over only if dh_check_params_fast also
// accepts the numbers. DH_marshal_parameters writes the same structure, leaving out a private
// value length of 0.
bool parse_unsigned(CBS* cbs, BIGNUM** out) {
  *out = BN_new();
  return *out != nullptr && BN_parse_asn1_unsigned(cbs, *out);
}

bool parse_parameters(CBS* cbs, DH* dh) {
  CBS child;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !parse_unsigned(&child, &dh->p) ||
      !parse_unsigned(&child, &dh->g)) {
    return false;
  }
  if (CBS_len(&child) != 0) {
    std::uint64_t priv_length = 0;
    // The bound keeps the cast below from dropping bits: 4294967552 would otherwise be stored as
    // 256.
    if (!CBS_get_asn1_uint64(&child, &priv_length) || priv_length > UINT32_MAX) {
      return false;
    }
    dh->priv_length = static_cast<std::uint32_t>(priv_length);
  }
  return CBS_len(&child) == 0 && dh_check_params_fast(dh);
}

}  // namespace

DH* DH_parse_parameters(CBS* cbs) {
  DH* dh = DH_new();
  if (dh == nullptr) {
    return nullptr;
  }
  // Numbers read before a failure already belong to dh, so DH_free releases them too.
  if (!parse_parameters(cbs, dh)) {
    OPENSSL_PUT_ERROR(DH, DH_R_DECODE_ERROR);
    DH_free(dh);
    return nullptr;
  }
  return dh;
}

int DH_marshal_parameters(CBB* cbb, const DH* dh) {
  if (dh->p == nullptr || dh->g == nullptr) {
    OPENSSL_PUT_ERROR(DH, ERR_R_PASSED_NULL_PARAMETER);
    OPENSSL_PUT_ERROR(DH, DH_R_ENCODE_ERROR);
    return 0;
  }
  CBB child;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !BN_marshal_asn1(&child, dh->p) ||
      !BN_marshal_asn1(&child, dh->g) ||
      (dh->priv_length != 0 && !CBB_add_asn1_uint64(&child, dh->priv_length)) ||
      !CBB_flush(cbb)) {
    OPENSSL_PUT_ERROR(DH, DH_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}
