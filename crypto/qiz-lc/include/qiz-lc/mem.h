// Heap blocks and byte utilities. Every block the library hands out comes
// from OPENSSL_malloc and its relatives and goes back through OPENSSL_free,
// which wipes it. An 8-byte size header precedes each payload, so payloads
// are aligned to 8 bytes only.
#ifndef QIZ_LC_MEM_H
#define QIZ_LC_MEM_H

#include <stdarg.h>

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Null after pushing library 14 reason 65. Size 0 gives a distinct block.
void *OPENSSL_malloc(size_t size) QIZ_LC_SYMBOL(OPENSSL_malloc);
void *OPENSSL_zalloc(size_t size) QIZ_LC_SYMBOL(OPENSSL_zalloc);
// Null after pushing library 14 reason 69 when count * size overflows.
void *OPENSSL_calloc(size_t count, size_t size) QIZ_LC_SYMBOL(OPENSSL_calloc);
// Always moves; on failure the old block stays valid and untouched.
void *OPENSSL_realloc(void *ptr, size_t new_size) QIZ_LC_SYMBOL(OPENSSL_realloc);
// Wipes header and payload before releasing; null is ignored.
void OPENSSL_free(void *ptr) QIZ_LC_SYMBOL(OPENSSL_free);
// Null for size 0 (without an error) or on allocation failure.
void *OPENSSL_memdup(const void *data, size_t size) QIZ_LC_SYMBOL(OPENSSL_memdup);

void OPENSSL_cleanse(void *ptr, size_t len) QIZ_LC_SYMBOL(OPENSSL_cleanse);
// 0 when equal, else 1..255; the time depends only on len.
int CRYPTO_memcmp(const void *a, const void *b, size_t len) QIZ_LC_SYMBOL(CRYPTO_memcmp);

size_t OPENSSL_strnlen(const char *s, size_t max) QIZ_LC_SYMBOL(OPENSSL_strnlen);
int OPENSSL_isdigit(int c) QIZ_LC_SYMBOL(OPENSSL_isdigit);
int OPENSSL_isxdigit(int c) QIZ_LC_SYMBOL(OPENSSL_isxdigit);
// 1 and the digit's value in *out, or 0 leaving *out alone.
int OPENSSL_fromxdigit(uint8_t *out, int c) QIZ_LC_SYMBOL(OPENSSL_fromxdigit);
// A new buffer (release with OPENSSL_free) of the decoded bytes, or null.
uint8_t *OPENSSL_hexstr2buf(const char *str, size_t *out_len) QIZ_LC_SYMBOL(OPENSSL_hexstr2buf);

// Formats into a buffer from libc's allocator (release with libc's free).
// Returns the length, or -1 with *out null and errno ENOMEM.
int OPENSSL_vasprintf_system(char **out, const char *format, va_list args)
    QIZ_LC_SYMBOL(OPENSSL_vasprintf_system);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_MEM_H
