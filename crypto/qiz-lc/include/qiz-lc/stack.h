// A growable array of untyped element pointers. The stack never owns its
// elements unless they are released through OPENSSL_sk_pop_free_ex.
#ifndef QIZ_LC_STACK_H
#define QIZ_LC_STACK_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

typedef int (*OPENSSL_sk_cmp_func)(const void *const *a, const void *const *b);
typedef void (*OPENSSL_sk_free_func)(void *element);
// Lets typed wrappers pass a typed free function through an untyped call.
typedef void (*OPENSSL_sk_call_free_func)(OPENSSL_sk_free_func free_func, void *element);

// Empty, capacity 4; null when an allocation fails.
OPENSSL_STACK *OPENSSL_sk_new(OPENSSL_sk_cmp_func comp) QIZ_LC_SYMBOL(OPENSSL_sk_new);
OPENSSL_STACK *OPENSSL_sk_new_null(void) QIZ_LC_SYMBOL(OPENSSL_sk_new_null);
// 0 for a null stack.
size_t OPENSSL_sk_num(const OPENSSL_STACK *sk) QIZ_LC_SYMBOL(OPENSSL_sk_num);
// Null for a null stack or an index at or past the end.
void *OPENSSL_sk_value(const OPENSSL_STACK *sk, size_t i) QIZ_LC_SYMBOL(OPENSSL_sk_value);
// Inserts before where (appends when where is at or past the end). Returns
// the new count, or 0 leaving the stack as it was.
size_t OPENSSL_sk_insert(OPENSSL_STACK *sk, void *p, size_t where) QIZ_LC_SYMBOL(OPENSSL_sk_insert);
size_t OPENSSL_sk_push(OPENSSL_STACK *sk, void *p) QIZ_LC_SYMBOL(OPENSSL_sk_push);
// Shallow copy: the element pointers are shared.
OPENSSL_STACK *OPENSSL_sk_dup(const OPENSSL_STACK *sk) QIZ_LC_SYMBOL(OPENSSL_sk_dup);
// Releases the stack, not the elements; null is ignored.
void OPENSSL_sk_free(OPENSSL_STACK *sk) QIZ_LC_SYMBOL(OPENSSL_sk_free);
// call_free_func(free_func, element) for every non-null element in index
// order, then OPENSSL_sk_free.
void OPENSSL_sk_pop_free_ex(OPENSSL_STACK *sk, OPENSSL_sk_call_free_func call_free_func,
                            OPENSSL_sk_free_func free_func) QIZ_LC_SYMBOL(OPENSSL_sk_pop_free_ex);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_STACK_H
