// The digest method record and the functions a context uses to manage an
// attached key-operation context.
#pragma once

#include <qiz-lc/digest.h>

struct env_md_st {
  int type;          // registered number
  unsigned md_size;  // 0 for the extendable-output functions
  uint32_t flags;    // EVP_MD_FLAG_XOF is the only bit the layer tests
  void (*init)(EVP_MD_CTX* ctx);
  int (*update)(EVP_MD_CTX* ctx, const void* data, size_t len);
  void (*final)(EVP_MD_CTX* ctx, uint8_t* out);  // null for extendable output
  unsigned block_size;
  unsigned ctx_size;  // size of the private state, never 0
  int (*finalXOF)(EVP_MD_CTX* ctx, uint8_t* out, size_t len);
  int (*squeezeXOF)(EVP_MD_CTX* ctx, uint8_t* out, size_t len);
};

struct evp_md_pctx_ops {
  void (*free)(EVP_PKEY_CTX* pctx);
  EVP_PKEY_CTX* (*dup)(EVP_PKEY_CTX* pctx);
};
