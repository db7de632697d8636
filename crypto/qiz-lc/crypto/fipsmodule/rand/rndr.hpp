// The processor's RNDR random register (AArch64 only).
#pragma once

#include <qiz-lc/base.h>

#if defined(__aarch64__)

QIZ_LC_BEGIN_DECLS

// Reads RNDR eight bytes at a time (native byte order) until len bytes are
// written; len must be a multiple of 8. Returns 1, or 0 for len 0 or when a
// read fails (the register reads 0); bytes already written stay written.
// Only for processors with RNDR (capability bit 0x20000).
int CRYPTO_rndr_multiple8_asm(uint8_t *out, size_t len) QIZ_LC_SYMBOL(CRYPTO_rndr_multiple8_asm);
// The same after checking that len is a non-zero multiple of 8.
int CRYPTO_rndr_multiple8(uint8_t *out, size_t len) QIZ_LC_SYMBOL(CRYPTO_rndr_multiple8);

QIZ_LC_END_DECLS

#endif  // __aarch64__
