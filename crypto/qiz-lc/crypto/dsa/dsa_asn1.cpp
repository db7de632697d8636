// The DER forms of RFC 3279: Dss-Sig-Value SEQUENCE { r, s } and Dss-Parms
// SEQUENCE { p, q, g }, each INTEGER minimal and non-negative.
#include <initializer_list>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"

namespace {

// The numbers of one SEQUENCE into the fields, which must be null; nothing
// may follow them inside it.
bool parse_sequence(CBS* cbs, std::initializer_list<BIGNUM**> fields) {
  CBS child;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE)) {
    return false;
  }
  for (BIGNUM** field : fields) {
    *field = BN_new();
    // The field holds the new number before parsing starts, so on failure the caller's
    // DSA_SIG_free or DSA_free releases whatever was read.
    if (*field == nullptr || !BN_parse_asn1_unsigned(&child, *field)) {
      return false;
    }
  }
  // With two fields, bytes 30 06 02 01 05 02 01 07 give 5 and 7; a third INTEGER inside would
  // leave bytes here and fail. Data after the SEQUENCE stays in cbs for the caller.
  return CBS_len(&child) == 0;
}

int marshal_sequence(CBB* cbb, std::initializer_list<const BIGNUM*> numbers) {
  // The numbers are all checked before the first write, so a null one leaves cbb untouched.
  for (const BIGNUM* number : numbers) {
    if (number == nullptr) {
      OPENSSL_PUT_ERROR(DSA, ERR_R_PASSED_NULL_PARAMETER);
      OPENSSL_PUT_ERROR(DSA, DSA_R_ENCODE_ERROR);
      return 0;
    }
  }
  CBB child;
  bool ok = CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE);
  for (const BIGNUM* number : numbers) {
    ok = ok && BN_marshal_asn1(&child, number);
  }
  // The flush closes child and fills in the SEQUENCE length in cbb.
  if (!ok || !CBB_flush(cbb)) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace

// Zeroed, so r and s start null as parse_sequence needs.
DSA_SIG* DSA_SIG_new(void) { return static_cast<DSA_SIG*>(OPENSSL_zalloc(sizeof(DSA_SIG))); }

void DSA_SIG_free(DSA_SIG* sig) {
  if (sig == nullptr) {
    return;
  }
  BN_free(sig->r);
  BN_free(sig->s);
  OPENSSL_free(sig);
}

DSA_SIG* DSA_SIG_parse(CBS* cbs) {
  DSA_SIG* sig = DSA_SIG_new();
  if (sig == nullptr) {
    return nullptr;
  }
  if (!parse_sequence(cbs, {&sig->r, &sig->s})) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_DECODE_ERROR);
    DSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

int DSA_SIG_marshal(CBB* cbb, const DSA_SIG* sig) { return marshal_sequence(cbb, {sig->r, sig->s}); }

DSA* DSA_parse_parameters(CBS* cbs) {
  DSA* dsa = DSA_new();
  if (dsa == nullptr) {
    return nullptr;
  }
  if (!parse_sequence(cbs, {&dsa->p, &dsa->q, &dsa->g})) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_DECODE_ERROR);
    DSA_free(dsa);
    return nullptr;
  }
  // Both key halves are still null here, so this checks p, q and g alone. dsa_check_key queues its
  // own reason, so no decode error is added.
  if (!dsa_check_key(dsa)) {
    DSA_free(dsa);
    return nullptr;
  }
  return dsa;
}

int DSA_marshal_parameters(CBB* cbb, const DSA* dsa) { return marshal_sequence(cbb, {dsa->p, dsa->q, dsa->g}); }
