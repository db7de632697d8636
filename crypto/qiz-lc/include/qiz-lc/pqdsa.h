// Post-quantum signatures (ML-DSA-44, -65 and -87, FIPS 204) behind one
// generic layer: a parameter record per set, a table of its operations, and a
// key object holding raw FIPS 204 encodings. Errors are reported with
// library 6 (ERR_LIB_EVP).
#ifndef QIZ_LC_PQDSA_H
#define QIZ_LC_PQDSA_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define NID_MLDSA44 994
#define NID_MLDSA65 995
#define NID_MLDSA87 996

// Reasons (library 6).
#define EVP_R_DECODE_ERROR 102
#define EVP_R_INVALID_BUFFER_SIZE 137

// Every operation returns 1 on success and 0 on failure. Signing draws its
// rnd from RAND_bytes and aborts the process if that fails; on failure the
// signature length is 0.
typedef struct pqdsa_method_st {
  int (*generate)(uint8_t *public_key, uint8_t *private_key, uint8_t *seed_out);
  int (*generate_from_seed)(uint8_t *public_key, uint8_t *private_key, const uint8_t *seed);
  int (*sign_with_context)(const uint8_t *private_key, uint8_t *signature, size_t *signature_len,
                           const uint8_t *message, size_t message_len, const uint8_t *context, size_t context_len);
  int (*sign_external_mu)(const uint8_t *private_key, uint8_t *signature, size_t *signature_len, const uint8_t *mu,
                          size_t mu_len);
  int (*verify_with_context)(const uint8_t *public_key, const uint8_t *signature, size_t signature_len,
                             const uint8_t *message, size_t message_len, const uint8_t *context, size_t context_len);
  int (*verify_external_mu)(const uint8_t *public_key, const uint8_t *signature, size_t signature_len,
                            const uint8_t *mu, size_t mu_len);
  // Recomputes the public key of an expanded private key, refusing one that
  // is malformed or inconsistent.
  int (*public_from_private)(uint8_t *public_key, const uint8_t *private_key);
} PQDSA_METHOD;

typedef struct pqdsa_st {
  int nid;
  const uint8_t *oid;  // DER content octets
  uint8_t oid_len;
  const char *comment;
  size_t public_key_len;
  size_t private_key_len;
  size_t signature_len;
  size_t keygen_seed_len;
  size_t sign_seed_len;
  size_t mu_len;
  const PQDSA_METHOD *method;
} PQDSA;

// The key owns its buffers; any may be null.
typedef struct pqdsa_key_st {
  const PQDSA *pqdsa;
  uint8_t *public_key;
  uint8_t *private_key;
  uint8_t *seed;
} PQDSA_KEY;

// The record of NID_MLDSA44, 65 or 87; null for any other number.
const PQDSA *PQDSA_find_dsa_by_nid(int nid) QIZ_LC_SYMBOL(PQDSA_find_dsa_by_nid);

// A key without a set or buffers, or null.
PQDSA_KEY *PQDSA_KEY_new(void) QIZ_LC_SYMBOL(PQDSA_KEY_new);
// Binds the key to pqdsa with zeroed buffers for key generation to fill; 0
// on allocation failure, the key left empty.
int PQDSA_KEY_init(PQDSA_KEY *key, const PQDSA *pqdsa) QIZ_LC_SYMBOL(PQDSA_KEY_init);
// Wipes and frees the buffers and the key; null is ignored.
void PQDSA_KEY_free(PQDSA_KEY *key) QIZ_LC_SYMBOL(PQDSA_KEY_free);

// The raw setters of a key bound to a set. A wrong length gives reason 137;
// a private key that key generation or the private-key check refuses, or a
// seed and expanded key whose public keys differ, give reason 102. On any
// failure the key is left as it was.
int PQDSA_KEY_set_raw_public_key(PQDSA_KEY *key, CBS *public_key) QIZ_LC_SYMBOL(PQDSA_KEY_set_raw_public_key);
// Public key, private key and seed from the 32-byte seed.
int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY *key, CBS *seed) QIZ_LC_SYMBOL(PQDSA_KEY_set_raw_keypair_from_seed);
// The expanded private key and its recomputed public key; no seed.
int PQDSA_KEY_set_raw_private_key(PQDSA_KEY *key, CBS *private_key) QIZ_LC_SYMBOL(PQDSA_KEY_set_raw_private_key);
// The given seed and expanded private key, when the seed's public key is the
// expanded key's.
int PQDSA_KEY_set_raw_keypair_from_seed_and_key(PQDSA_KEY *key, CBS *seed, CBS *private_key)
    QIZ_LC_SYMBOL(PQDSA_KEY_set_raw_keypair_from_seed_and_key);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_PQDSA_H
