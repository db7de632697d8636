// Random bytes from a per-thread CTR_DRBG (AES-256). Every failure of the
// generator ends the process, so the functions here always succeed.
#ifndef QIZ_LC_RAND_H
#define QIZ_LC_RAND_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Fills len bytes; returns 1.
int RAND_bytes(uint8_t *out, size_t len) QIZ_LC_SYMBOL(RAND_bytes);

// Fills len bytes with the caller's 32 bytes as additional input to the
// generator; a null additional pointer ends the process. Returns 1.
int RAND_bytes_with_additional_data(uint8_t *out, size_t len, const uint8_t additional[32])
    QIZ_LC_SYMBOL(RAND_bytes_with_additional_data);

// 0: the library never runs in FIPS mode.
int FIPS_mode(void) QIZ_LC_SYMBOL(FIPS_mode);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_RAND_H
