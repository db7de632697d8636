// The processor capability word. Filled once at program load (before main)
// from the kernel's hardware-capability words and the main ID register, then
// narrowed or replaced through the environment variable OPENSSL_armcap. Every
// implementation switch reads it at the moment of the call.
#ifndef QIZ_LC_CPU_H
#define QIZ_LC_CPU_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Zero on anything but AArch64 Linux: every switch takes its portable branch.
extern uint32_t OPENSSL_armcap QIZ_LC_SYMBOL(OPENSSL_armcap);

// Does nothing: detection runs from the library's constructor.
void CRYPTO_library_init(void) QIZ_LC_SYMBOL(CRYPTO_library_init);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_CPU_H
