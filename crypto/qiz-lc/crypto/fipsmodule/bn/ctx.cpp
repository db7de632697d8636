// The scratch pool: numbers handed out in nested frames and kept allocated
// across them, so a pool reused for the same work stops allocating.
#include <cstring>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/stack.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace {

// One saved `used` per open frame.
struct BN_STACK {
  std::size_t* indexes;
  std::size_t depth;
  std::size_t cap;
};

// The largest frame array whose size in bytes fits a size_t.
constexpr std::size_t kMaxFrames = (std::size_t{1} << 61) - 1;

bool push_frame(BN_STACK* st, std::size_t index) {
  if (st->depth == st->cap) {
    const std::size_t new_cap = st->cap == 0 ? 32 : st->cap * 3 / 2;
    if (new_cap <= st->cap || new_cap > kMaxFrames) {
      return false;
    }
    auto* grown = static_cast<std::size_t*>(
        OPENSSL_realloc(st->indexes, new_cap * sizeof(std::size_t)));
    if (grown == nullptr) {
      return false;
    }
    st->indexes = grown;
    st->cap = new_cap;
  }
  st->indexes[st->depth++] = index;
  return true;
}

std::size_t pop_frame(BN_STACK* st) {
  QIZ_LC_ASSERT(st->depth > 0);
  return st->indexes[--st->depth];
}

void free_pooled_bignum(OPENSSL_sk_free_func free_func, void* element) { free_func(element); }

void free_bignum_element(void* element) { BN_free(static_cast<BIGNUM*>(element)); }

}  // namespace

struct bignum_ctx {
  OPENSSL_STACK* bignums;
  BN_STACK stack;
  std::size_t used;
  // Sticky: every later BN_CTX_get fails and frames are no longer tracked.
  std::uint8_t error;
  // A frame failed to open and its error has not been queued yet.
  std::uint8_t defer_error;
};

BN_CTX* BN_CTX_new() { return static_cast<BN_CTX*>(OPENSSL_zalloc(sizeof(BN_CTX))); }

void BN_CTX_free(BN_CTX* ctx) {
  if (ctx == nullptr) {
    return;
  }
  QIZ_LC_ASSERT(ctx->used == 0 || ctx->error);
  OPENSSL_sk_pop_free_ex(ctx->bignums, free_pooled_bignum, free_bignum_element);
  OPENSSL_free(ctx->stack.indexes);
  OPENSSL_free(ctx);
}

void BN_CTX_start(BN_CTX* ctx) {
  if (ctx->error) {
    return;
  }
  if (!push_frame(&ctx->stack, ctx->used)) {
    ctx->error = 1;
    ctx->defer_error = 1;
  }
}

BIGNUM* BN_CTX_get(BN_CTX* ctx) {
  if (ctx->error) {
    if (ctx->defer_error) {
      OPENSSL_PUT_ERROR(BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      ctx->defer_error = 0;
    }
    return nullptr;
  }
  if (ctx->bignums == nullptr) {
    ctx->bignums = OPENSSL_sk_new_null();
    if (ctx->bignums == nullptr) {
      ctx->error = 1;
      return nullptr;
    }
  }
  if (ctx->used == OPENSSL_sk_num(ctx->bignums)) {
    BIGNUM* bn = BN_new();
    if (bn == nullptr || !OPENSSL_sk_push(ctx->bignums, bn)) {
      OPENSSL_PUT_ERROR(BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      BN_free(bn);
      ctx->error = 1;
      return nullptr;
    }
  }
  auto* bn = static_cast<BIGNUM*>(OPENSSL_sk_value(ctx->bignums, ctx->used));
  BN_zero(bn);
  ++ctx->used;
  return bn;
}

void BN_CTX_end(BN_CTX* ctx) {
  if (ctx->error) {
    return;
  }
  ctx->used = pop_frame(&ctx->stack);
}

namespace qiz::lc::bn {

const BIGNUM* bn_resized_from_ctx(const BIGNUM* bn, std::size_t width, BN_CTX* ctx) {
  if (static_cast<std::size_t>(bn->width) >= width) {
    QIZ_LC_ASSERT(bn_fits_in_words(bn, width));
    return bn;
  }
  BIGNUM* resized = BN_CTX_get(ctx);
  if (resized == nullptr || BN_copy(resized, bn) == nullptr || !bn_resize_words(resized, width)) {
    return nullptr;
  }
  return resized;
}

}  // namespace qiz::lc::bn
