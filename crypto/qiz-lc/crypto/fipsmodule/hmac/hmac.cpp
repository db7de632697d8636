// HMAC contexts: keying with the ipad and opad blocks precomputed, absorbing,
// finishing and restarting with the same key.
#include <cstring>

#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/hmac.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/hmac/internal.hpp"

namespace {

// The largest block of a digest in the table (SHA3-224).
constexpr std::size_t kMaxBlockSize = EVP_MAX_MD_BLOCK_SIZE;

// A finished context does not count as keyed, although i_ctx and o_ctx still hold the key:
// HMAC_Init_ex must run before more data is taken.
bool keyed(const HMAC_CTX* ctx) {
  return ctx->state == HMAC_STATE_READY || ctx->state == HMAC_STATE_IN_PROGRESS;
}

// The key block (the key, or its digest when longer than a block) XOR the
// pad byte, absorbed into a fresh state.
bool absorb_pad(const hmac_methods_st* methods, HMAC_MD_STATE* state, const std::uint8_t* key_block,
                std::size_t block_size, std::uint8_t pad_byte, std::uint8_t* pad) {
  for (std::size_t i = 0; i < block_size; ++i) {
    pad[i] = key_block[i] ^ pad_byte;
  }
  return methods->init(state) && methods->update(state, pad, block_size);
}

// Needs ctx->md and ctx->methods to be set already. On failure the hash states may be half written
// and ctx->state is unchanged, so the caller has to wipe the context.
bool set_key(HMAC_CTX* ctx, const void* key, std::size_t key_len) {
  const hmac_methods_st* methods = ctx->methods;
  const std::size_t block_size = EVP_MD_block_size(ctx->md);
  QIZ_LC_ASSERT(block_size % 8 == 0 && block_size <= kMaxBlockSize);

  std::uint8_t key_block[kMaxBlockSize] = {};
  std::uint8_t pad[kMaxBlockSize];
  bool ok = true;
  // For SHA-256 a key of 64 bytes is copied as it is, while one of 65 is hashed to 32 bytes. The
  // zeros left in key_block are the padding up to the block size.
  if (key_len <= block_size) {
    // An empty key may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (key_len != 0) {
      std::memcpy(key_block, key, key_len);
    }
  } else {
    ok = methods->init(&ctx->md_ctx) && methods->update(&ctx->md_ctx, key, key_len) &&
         methods->final(key_block, &ctx->md_ctx);
  }
  ok = ok && absorb_pad(methods, &ctx->i_ctx, key_block, block_size, 0x36, pad) &&
       absorb_pad(methods, &ctx->o_ctx, key_block, block_size, 0x5c, pad);
  // Both buffers reveal the key, so they are wiped before the failure return as well.
  OPENSSL_cleanse(key_block, sizeof key_block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) {
    return false;
  }
  // md_ctx also served as scratch space for hashing a long key, so it takes the inner state only
  // now.
  ctx->md_ctx = ctx->i_ctx;
  ctx->state = HMAC_STATE_READY;
  return true;
}

}  // namespace

void HMAC_CTX_init(HMAC_CTX* ctx) { std::memset(ctx, 0, sizeof *ctx); }

void HMAC_CTX_cleanup(HMAC_CTX* ctx) { OPENSSL_cleanse(ctx, sizeof *ctx); }

int HMAC_CTX_copy_ex(HMAC_CTX* dest, const HMAC_CTX* src) {
  std::memcpy(dest, src, sizeof *dest);
  return 1;
}

int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, size_t key_len, const EVP_MD* md, ENGINE* /*engine*/) {
  if (ctx == nullptr) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (md != nullptr && (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    OPENSSL_PUT_ERROR(HMAC, HMAC_R_EXTENDABLE_OUTPUT_DIGEST);
    return 0;
  }
  // HMAC_Final has already reloaded md_ctx from i_ctx, so the restart below needs no copy for a
  // finished context.
  if (ctx->state == HMAC_STATE_FINISHED) {
    ctx->state = HMAC_STATE_READY;
  }
  const bool same_digest = md == nullptr || md == ctx->md;
  if (ctx->state == HMAC_STATE_UNINITIALIZED && md == nullptr) {
    return 0;
  }
  if (ctx->state != HMAC_STATE_UNINITIALIZED && same_digest) {
    if (key == nullptr) {
      // Restart with the same key.
      if (ctx->state == HMAC_STATE_IN_PROGRESS) {
        ctx->md_ctx = ctx->i_ctx;
      }
      ctx->state = HMAC_STATE_READY;
      return 1;
    }
  } else {
    // A new digest without a key means the empty key. Dropping the caller's length keeps set_key
    // from reading through null.
    if (key == nullptr) {
      key_len = 0;
    }
    ctx->methods = qiz::lc::hmac::find_methods(md);
    if (ctx->methods == nullptr) {
      // Nothing keyed may survive: a later update would have no hash to run.
      HMAC_CTX_cleanup(ctx);
      return 0;
    }
    ctx->md = md;
  }
  if (!set_key(ctx, key, key_len)) {
    HMAC_CTX_cleanup(ctx);
    return 0;
  }
  return 1;
}

int HMAC_Update(HMAC_CTX* ctx, const uint8_t* data, size_t len) {
  if (!keyed(ctx)) {
    return 0;
  }
  // Set before the hash runs, so a restart reloads md_ctx even when this update fails.
  ctx->state = HMAC_STATE_IN_PROGRESS;
  return ctx->methods->update(&ctx->md_ctx, data, len);
}

int HMAC_Final(HMAC_CTX* ctx, uint8_t* out, unsigned* out_len) {
  // A null out is refused before the hash state is touched, so the caller can try again with a
  // buffer.
  if (out == nullptr || !keyed(ctx)) {
    return 0;
  }
  const hmac_methods_st* methods = ctx->methods;
  const std::size_t md_size = EVP_MD_size(ctx->md);
  std::uint8_t inner[EVP_MAX_MD_SIZE];
  bool ok = methods->final(inner, &ctx->md_ctx);
  if (ok) {
    // The keyed outer state replaces the finished inner one and absorbs only the inner digest.
    ctx->md_ctx = ctx->o_ctx;
    ok = methods->update(&ctx->md_ctx, inner, md_size) && methods->final(out, &ctx->md_ctx);
  }
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) {
    HMAC_CTX_cleanup(ctx);
    if (out_len != nullptr) {
      *out_len = 0;
    }
    return 0;
  }
  ctx->md_ctx = ctx->i_ctx;
  ctx->state = HMAC_STATE_FINISHED;
  if (out_len != nullptr) {
    *out_len = static_cast<unsigned>(md_size);
  }
  return 1;
}
