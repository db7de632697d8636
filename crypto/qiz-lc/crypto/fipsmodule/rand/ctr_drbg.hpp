// CTR_DRBG of NIST SP 800-90A with AES-256 and no derivation function: seed
// length 48 bytes, the last four bytes of V a big-endian block counter.
// Functions return 1 on success and 0 on refusal.
#pragma once

#include <qiz-lc/aes.h>
#include <qiz-lc/base.h>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

QIZ_LC_BEGIN_DECLS

#define CTR_DRBG_ENTROPY_LEN 48
#define CTR_DRBG_MAX_GENERATE_LENGTH 65536

typedef struct ctr_drbg_state_st {
  AES_KEY ks;
  // The block and counter-mode functions of the back end that built ks.
  qiz::lc::aes::BlockFn block;
  qiz::lc::aes::Ctr32Fn ctr;
  uint8_t v[16];
  uint64_t reseed_counter;
} CTR_DRBG_STATE;

// Refuses a personalization over 48 bytes or overlapping the entropy.
int CTR_DRBG_init(CTR_DRBG_STATE *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t *personalization,
                  size_t personalization_len) QIZ_LC_SYMBOL(CTR_DRBG_init);
// Refuses additional input over 48 bytes or overlapping the entropy.
int CTR_DRBG_reseed(CTR_DRBG_STATE *drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t *additional_data,
                    size_t additional_data_len) QIZ_LC_SYMBOL(CTR_DRBG_reseed);
// Refuses more than 65536 bytes, additional input over 48 bytes, and a
// state past 2^48 requests since its last seed.
int CTR_DRBG_generate(CTR_DRBG_STATE *drbg, uint8_t *out, size_t out_len, const uint8_t *additional_data,
                      size_t additional_data_len) QIZ_LC_SYMBOL(CTR_DRBG_generate);
// The update function on up to 48 bytes of data (zero-padded); returns 1.
int CTR_DRBG_update(CTR_DRBG_STATE *drbg, const uint8_t *data, size_t data_len) QIZ_LC_SYMBOL(CTR_DRBG_update);

QIZ_LC_END_DECLS
