// The generic digest layer: a constant method record (EVP_MD) per
// algorithm and a caller-owned context (EVP_MD_CTX) holding the chosen
// method and the algorithm's private state. Functions return 1 on success
// and 0 on failure; failures that are the caller's mistake push library 29.
#ifndef QIZ_LC_DIGEST_H
#define QIZ_LC_DIGEST_H

#include <qiz-lc/base.h>
#include <qiz-lc/nid.h>

QIZ_LC_BEGIN_DECLS

#define EVP_MAX_MD_SIZE 64
// The largest block of a fixed-output digest (SHA3-224).
#define EVP_MAX_MD_BLOCK_SIZE 144

// Method flag: an extendable-output function (SHAKE), finished only with
// EVP_DigestFinalXOF.
#define EVP_MD_FLAG_XOF 4

// Context flags. The key-operation context is borrowed, not freed with the
// context.
#define EVP_MD_CTX_FLAG_KEEP_PKEY_CTX 0x400
// The context computes an HMAC through its key-operation context.
#define EVP_MD_CTX_HMAC 0x800

// Digest reasons (library 29).
#define DIGEST_R_INPUT_NOT_INITIALIZED 100

// Functions to free and duplicate a key-operation context.
struct evp_md_pctx_ops;

// Embedded by value in callers; set up with EVP_MD_CTX_init.
struct env_md_ctx_st {
  const EVP_MD *digest;
  void *md_data;  // the method's private state, owned
  int (*update)(EVP_MD_CTX *ctx, const void *data, size_t len);
  EVP_PKEY_CTX *pctx;
  const struct evp_md_pctx_ops *pctx_ops;  // set whenever pctx is
  uint64_t flags;
};

// The static records; each lives for the whole process.
const EVP_MD *EVP_md4(void) QIZ_LC_SYMBOL(EVP_md4);
const EVP_MD *EVP_md5(void) QIZ_LC_SYMBOL(EVP_md5);
const EVP_MD *EVP_ripemd160(void) QIZ_LC_SYMBOL(EVP_ripemd160);
const EVP_MD *EVP_sha1(void) QIZ_LC_SYMBOL(EVP_sha1);
const EVP_MD *EVP_sha224(void) QIZ_LC_SYMBOL(EVP_sha224);
const EVP_MD *EVP_sha256(void) QIZ_LC_SYMBOL(EVP_sha256);
const EVP_MD *EVP_sha384(void) QIZ_LC_SYMBOL(EVP_sha384);
const EVP_MD *EVP_sha512(void) QIZ_LC_SYMBOL(EVP_sha512);
const EVP_MD *EVP_sha512_224(void) QIZ_LC_SYMBOL(EVP_sha512_224);
const EVP_MD *EVP_sha512_256(void) QIZ_LC_SYMBOL(EVP_sha512_256);
const EVP_MD *EVP_sha3_224(void) QIZ_LC_SYMBOL(EVP_sha3_224);
const EVP_MD *EVP_sha3_256(void) QIZ_LC_SYMBOL(EVP_sha3_256);
const EVP_MD *EVP_sha3_384(void) QIZ_LC_SYMBOL(EVP_sha3_384);
const EVP_MD *EVP_sha3_512(void) QIZ_LC_SYMBOL(EVP_sha3_512);
const EVP_MD *EVP_shake128(void) QIZ_LC_SYMBOL(EVP_shake128);
const EVP_MD *EVP_shake256(void) QIZ_LC_SYMBOL(EVP_shake256);
// Keccak with the original padding (0x01), as used before FIPS 202.
const EVP_MD *EVP_keccak_256(void) QIZ_LC_SYMBOL(EVP_keccak_256);
// MD5 followed by SHA-1 (TLS 1.0 and 1.1).
const EVP_MD *EVP_md5_sha1(void) QIZ_LC_SYMBOL(EVP_md5_sha1);

// Short or long name, case-sensitive; also the names of the signature
// algorithms that use a digest ("RSA-SHA256"). Null when unknown, with no
// error pushed.
const EVP_MD *EVP_get_digestbyname(const char *name) QIZ_LC_SYMBOL(EVP_get_digestbyname);

int EVP_MD_type(const EVP_MD *md) QIZ_LC_SYMBOL(EVP_MD_type);
uint32_t EVP_MD_flags(const EVP_MD *md) QIZ_LC_SYMBOL(EVP_MD_flags);
// 0 for the extendable-output functions.
size_t EVP_MD_size(const EVP_MD *md) QIZ_LC_SYMBOL(EVP_MD_size);
size_t EVP_MD_block_size(const EVP_MD *md) QIZ_LC_SYMBOL(EVP_MD_block_size);

void EVP_MD_CTX_init(EVP_MD_CTX *ctx) QIZ_LC_SYMBOL(EVP_MD_CTX_init);
// Frees the state (and an owned key-operation context) and leaves the
// context empty; a null context is fine. Returns 1.
int EVP_MD_CTX_cleanup(EVP_MD_CTX *ctx) QIZ_LC_SYMBOL(EVP_MD_CTX_cleanup);
// Zeroes the state before the cleanup.
void EVP_MD_CTX_cleanse(EVP_MD_CTX *ctx) QIZ_LC_SYMBOL(EVP_MD_CTX_cleanse);
// Null for a null context.
const EVP_MD *EVP_MD_CTX_md(const EVP_MD_CTX *ctx) QIZ_LC_SYMBOL(EVP_MD_CTX_md);
size_t EVP_MD_CTX_size(const EVP_MD_CTX *ctx) QIZ_LC_SYMBOL(EVP_MD_CTX_size);

// Starts a digest; a context already holding the method keeps its state
// buffer. The engine is always null.
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *md, ENGINE *engine) QIZ_LC_SYMBOL(EVP_DigestInit_ex);
// 0 (nothing pushed) on a context without a method.
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(EVP_DigestUpdate);
// Writes EVP_MD_size bytes and stores the size through out_size when given;
// the state is wiped but the context keeps its method for another
// EVP_DigestInit_ex. Refused (reason 66) for an extendable-output method.
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, uint8_t *out, unsigned *out_size) QIZ_LC_SYMBOL(EVP_DigestFinal_ex);
// EVP_DigestFinal_ex, then EVP_MD_CTX_cleanup whatever the result.
int EVP_DigestFinal(EVP_MD_CTX *ctx, uint8_t *out, unsigned *out_size) QIZ_LC_SYMBOL(EVP_DigestFinal);
// Extendable-output methods only (else reason 66): writes len bytes, then
// wipes and empties the context.
int EVP_DigestFinalXOF(EVP_MD_CTX *ctx, uint8_t *out, size_t len) QIZ_LC_SYMBOL(EVP_DigestFinalXOF);
// The copy owns its own key-operation context. Reason 100 for an empty
// source.
int EVP_MD_CTX_copy_ex(EVP_MD_CTX *out, const EVP_MD_CTX *in) QIZ_LC_SYMBOL(EVP_MD_CTX_copy_ex);
// EVP_MD_CTX_init on out, then EVP_MD_CTX_copy_ex.
int EVP_MD_CTX_copy(EVP_MD_CTX *out, const EVP_MD_CTX *in) QIZ_LC_SYMBOL(EVP_MD_CTX_copy);

// One-shot digest. For an extendable-output method *out_size is the output
// length to produce and must be given (else reason 67); otherwise the
// digest's size is stored through out_size when given.
int EVP_Digest(const void *data, size_t len, uint8_t *out, unsigned *out_size, const EVP_MD *md, ENGINE *engine)
    QIZ_LC_SYMBOL(EVP_Digest);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_DIGEST_H
