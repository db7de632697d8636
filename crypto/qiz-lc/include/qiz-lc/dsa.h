// DSA (FIPS 186): the parameter and key object, parameter and key
// generation, signing and verification of a digest the caller computed, and
// the DER forms of the parameters and of signatures (RFC 3279 Dss-Parms and
// Dss-Sig-Value).
#ifndef QIZ_LC_DSA_H
#define QIZ_LC_DSA_H

#include <qiz-lc/base.h>
#include <qiz-lc/bn.h>

QIZ_LC_BEGIN_DECLS

typedef struct dsa_st DSA;
typedef struct DSA_SIG_st DSA_SIG;

struct DSA_SIG_st {
  BIGNUM *r;
  BIGNUM *s;
};

// Reasons of library ERR_LIB_DSA, beside the shared ERR_R_* ones.
enum {
  DSA_R_BAD_Q_VALUE = 100,
  DSA_R_MISSING_PARAMETERS = 101,
  DSA_R_MODULUS_TOO_LARGE = 102,
  DSA_R_DECODE_ERROR = 105,
  DSA_R_ENCODE_ERROR = 106,
  DSA_R_INVALID_PARAMETERS = 107,
  DSA_R_TOO_MANY_ITERATIONS = 108,
};

DSA *DSA_new(void) QIZ_LC_SYMBOL(DSA_new);
// Null is accepted; the object goes with its last reference.
void DSA_free(DSA *dsa) QIZ_LC_SYMBOL(DSA_free);

// FIPS 186-2 parameters with p of bits bits (raised to at least 512 and
// rounded up to a multiple of 64) and q of the digest's size: SHA-1,
// SHA-224 or SHA-256. The seed is drawn at random.
int DSA_generate_parameters_ex(DSA *dsa, unsigned bits, const EVP_MD *digest, BN_GENCB *cb)
    QIZ_LC_SYMBOL(DSA_generate_parameters_ex);
// A fresh private key x in [1, q) and y = g^x mod p.
int DSA_generate_key(DSA *dsa) QIZ_LC_SYMBOL(DSA_generate_key);

// The digest's leading bytes, as many as q has, are signed.
DSA_SIG *DSA_do_sign(const uint8_t *digest, size_t digest_len, const DSA *dsa)
    QIZ_LC_SYMBOL(DSA_do_sign);
// 1 when the check ran, with *out_valid the verdict; 0 on error.
int DSA_do_check_signature(int *out_valid, const uint8_t *digest, size_t digest_len,
                           const DSA_SIG *sig, const DSA *dsa) QIZ_LC_SYMBOL(DSA_do_check_signature);
// 1 valid, 0 invalid, -1 error.
int DSA_do_verify(const uint8_t *digest, size_t digest_len, const DSA_SIG *sig, const DSA *dsa)
    QIZ_LC_SYMBOL(DSA_do_verify);
// The longest DER signature for this key; 0 without q.
int DSA_size(const DSA *dsa) QIZ_LC_SYMBOL(DSA_size);

// r = s = null.
DSA_SIG *DSA_SIG_new(void) QIZ_LC_SYMBOL(DSA_SIG_new);
void DSA_SIG_free(DSA_SIG *sig) QIZ_LC_SYMBOL(DSA_SIG_free);
// SEQUENCE { r, s }; bytes after the SEQUENCE stay in cbs.
DSA_SIG *DSA_SIG_parse(CBS *cbs) QIZ_LC_SYMBOL(DSA_SIG_parse);
int DSA_SIG_marshal(CBB *cbb, const DSA_SIG *sig) QIZ_LC_SYMBOL(DSA_SIG_marshal);

// SEQUENCE { p, q, g }, which must pass the key check.
DSA *DSA_parse_parameters(CBS *cbs) QIZ_LC_SYMBOL(DSA_parse_parameters);
int DSA_marshal_parameters(CBB *cbb, const DSA *dsa) QIZ_LC_SYMBOL(DSA_marshal_parameters);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_DSA_H
