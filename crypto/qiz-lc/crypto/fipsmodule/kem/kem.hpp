// Key-encapsulation parameter records and their operation tables, one per
// ML-KEM set, built on first lookup and immutable afterwards.
#pragma once

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Every slot returns 1 on success and 0 on failure. Output capacities are in
// the length arguments; on success they hold the lengths written, on failure
// they are unchanged and nothing is written.
typedef struct kem_method_st {
  int (*generate_from_seed)(uint8_t *ek, size_t *ek_len, uint8_t *dk, size_t *dk_len, const uint8_t *seed);
  int (*encapsulate_with_seed)(uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret,
                               size_t *shared_secret_len, const uint8_t *ek, const uint8_t *m);
  int (*encapsulate)(uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret, size_t *shared_secret_len,
                     const uint8_t *ek);
  int (*decapsulate)(uint8_t *shared_secret, size_t *shared_secret_len, const uint8_t *ciphertext, const uint8_t *dk);
} KEM_METHOD;

typedef struct kem_st {
  int nid;
  const uint8_t *oid;  // DER content octets
  uint8_t oid_len;
  const char *comment;  // the set's name and one blank
  size_t public_key_len;
  size_t secret_key_len;
  size_t ciphertext_len;
  size_t shared_secret_len;
  size_t keygen_seed_len;
  size_t encaps_seed_len;
  const KEM_METHOD *method;
} KEM;

// The record of NID_MLKEM512, NID_MLKEM768 or NID_MLKEM1024; null for any
// other number.
const KEM *KEM_find_kem_by_nid(int nid) QIZ_LC_SYMBOL(KEM_find_kem_by_nid);

QIZ_LC_END_DECLS
