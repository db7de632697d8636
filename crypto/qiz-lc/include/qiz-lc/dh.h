// Finite-field Diffie-Hellman: the parameter and key object, key generation,
// checks of the parameters and of a peer's public value, the shared secret,
// safe-prime parameter generation and the DHParameter DER form (PKCS #3).
#ifndef QIZ_LC_DH_H
#define QIZ_LC_DH_H

#include <qiz-lc/base.h>
#include <qiz-lc/bn.h>

QIZ_LC_BEGIN_DECLS

typedef struct dh_st DH;

// Reasons of library ERR_LIB_DH, beside the shared ERR_R_* ones.
enum {
  DH_R_BAD_GENERATOR = 100,
  DH_R_INVALID_PUBKEY = 101,
  DH_R_MODULUS_TOO_LARGE = 102,
  DH_R_NO_PRIVATE_VALUE = 103,
  DH_R_DECODE_ERROR = 104,
  DH_R_ENCODE_ERROR = 105,
  DH_R_INVALID_PARAMETERS = 107,
};

// Generators with a residue condition on the prime in parameter generation.
#define DH_GENERATOR_2 2
#define DH_GENERATOR_5 5

// Flags of DH_check_pub_key.
#define DH_CHECK_PUBKEY_TOO_SMALL 0x1
#define DH_CHECK_PUBKEY_TOO_LARGE 0x2
#define DH_CHECK_PUBKEY_INVALID 0x4

DH *DH_new(void) QIZ_LC_SYMBOL(DH_new);
// Null is accepted; the object goes with its last reference.
void DH_free(DH *dh) QIZ_LC_SYMBOL(DH_free);

// The fields themselves, each possibly null.
const BIGNUM *DH_get0_p(const DH *dh) QIZ_LC_SYMBOL(DH_get0_p);
const BIGNUM *DH_get0_g(const DH *dh) QIZ_LC_SYMBOL(DH_get0_g);
const BIGNUM *DH_get0_q(const DH *dh) QIZ_LC_SYMBOL(DH_get0_q);
const BIGNUM *DH_get0_pub_key(const DH *dh) QIZ_LC_SYMBOL(DH_get0_pub_key);
unsigned DH_num_bits(const DH *dh) QIZ_LC_SYMBOL(DH_num_bits);
// Bytes of p: the length of DH_compute_key_padded's output.
int DH_size(const DH *dh) QIZ_LC_SYMBOL(DH_size);

// Takes every non-null argument. 0, with nothing changed, when the object
// would be left without p or g.
int DH_set0_pqg(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g) QIZ_LC_SYMBOL(DH_set0_pqg);

// 1 when the checks ran, with *out_flags the DH_CHECK_PUBKEY_* verdict.
int DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *out_flags)
    QIZ_LC_SYMBOL(DH_check_pub_key);

// Draws a private key unless one is set, then computes the public value.
int DH_generate_key(DH *dh) QIZ_LC_SYMBOL(DH_generate_key);
// The shared secret without its leading zero bytes into DH_size bytes of
// out; the byte count, or -1.
int DH_compute_key(uint8_t *out, const BIGNUM *peer_key, DH *dh) QIZ_LC_SYMBOL(DH_compute_key);
// The shared secret in exactly DH_size bytes, or -1.
int DH_compute_key_padded(uint8_t *out, const BIGNUM *peer_key, DH *dh)
    QIZ_LC_SYMBOL(DH_compute_key_padded);

// A safe prime of prime_bits bits (1 to 10000) with g = generator.
int DH_generate_parameters_ex(DH *dh, int prime_bits, int generator, BN_GENCB *cb)
    QIZ_LC_SYMBOL(DH_generate_parameters_ex);

// SEQUENCE { p, g, privateValueLength OPTIONAL }; bytes after the SEQUENCE
// stay in cbs. Null on failure.
DH *DH_parse_parameters(CBS *cbs) QIZ_LC_SYMBOL(DH_parse_parameters);
int DH_marshal_parameters(CBB *cbb, const DH *dh) QIZ_LC_SYMBOL(DH_marshal_parameters);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_DH_H
