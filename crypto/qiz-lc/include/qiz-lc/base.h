// Shared foundations of the crypto library's C interface: fixed-width types,
// C linkage and the symbol prefix every function and variable carries.
#ifndef QIZ_LC_BASE_H
#define QIZ_LC_BASE_H

#include <stddef.h>
#include <stdint.h>

#define QIZ_LC_SYMBOL_PREFIX qiz_lc_0_45_0_

#define QIZ_LC_STRINGIFY_(x) #x
#define QIZ_LC_STRINGIFY(x) QIZ_LC_STRINGIFY_(x)

// Appended to every declaration of the C interface: the source keeps the plain
// name while the linker sees the prefixed one, so another library exporting
// the same names can share the process without clashing.
#define QIZ_LC_SYMBOL(name) __asm__(QIZ_LC_STRINGIFY(QIZ_LC_SYMBOL_PREFIX) #name)

#if defined(__cplusplus)
#define QIZ_LC_BEGIN_DECLS extern "C" {
#define QIZ_LC_END_DECLS }
#else
#define QIZ_LC_BEGIN_DECLS
#define QIZ_LC_END_DECLS
#endif

typedef struct cbs_st CBS;
typedef struct cbb_st CBB;
typedef struct crypto_ex_data_st CRYPTO_EX_DATA;
typedef struct engine_st ENGINE;
typedef struct env_md_ctx_st EVP_MD_CTX;
typedef struct env_md_st EVP_MD;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct rsa_meth_st RSA_METHOD;
typedef struct ec_key_method_st EC_KEY_METHOD;
typedef struct stack_st OPENSSL_STACK;

#endif  // QIZ_LC_BASE_H
