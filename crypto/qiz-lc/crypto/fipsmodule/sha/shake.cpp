// SHAKE128 and SHAKE256 (FIPS 202) on the buffered sponge, with incremental
// output, and SHAKE128 four streams at a time.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

// Accepts just the two SHAKE rates; another size or a null context returns 0 before anything is
// written. md_size starts at 0 because the output length only arrives with SHAKE_Final or
// SHAKE_Squeeze.
int SHAKE_Init(KECCAK1600_CTX* ctx, size_t block_size) {
  if (ctx == nullptr || (block_size != SHAKE128_BLOCKSIZE && block_size != SHAKE256_BLOCKSIZE)) {
    return 0;
  }
  FIPS202_Reset(ctx);
  ctx->block_size = block_size;
  ctx->md_size = 0;
  ctx->pad = SHAKE_PAD_CHAR;
  return 1;
}

// Absorbing is the same for every function on the sponge.
int SHAKE_Absorb(KECCAK1600_CTX* ctx, const void* data, size_t len) { return SHA3_Update(ctx, data, len); }

int SHAKE_Final(uint8_t* out, KECCAK1600_CTX* ctx, size_t len) {
  if (out == nullptr || ctx == nullptr) {
    return 0;
  }
  ctx->md_size = len;
  // Returning before FIPS202_Finalize leaves the input unpadded, so after an empty final the
  // caller can still absorb.
  if (len == 0) {
    return 1;
  }
  if (!FIPS202_Finalize(ctx)) {
    return 0;
  }
  Keccak1600_Squeeze(ctx->A, out, len, ctx->block_size, ctx->state);
  ctx->state = KECCAK1600_STATE_FINAL;
  return 1;
}

// Output comes from up to three places in order: bytes left in buf, whole blocks written straight
// to out, and a tail cut from a fresh block in buf. At rate 168, asking for 169 bytes writes 168
// directly and 1 from buf, leaving buf_load at 167; asking for 431 next takes those 167, then 168
// directly, then 96 from a new block.
int SHAKE_Squeeze(uint8_t* out, KECCAK1600_CTX* ctx, size_t len) {
  if (out == nullptr || ctx == nullptr) {
    return 0;
  }
  ctx->md_size = len;
  if (len == 0) {
    return 1;
  }
  if (ctx->state == KECCAK1600_STATE_FINAL) {
    return 0;
  }
  // Padding must happen once, so only the first non-empty squeeze finalizes.
  if (ctx->state == KECCAK1600_STATE_ABSORB && !FIPS202_Finalize(ctx)) {
    return 0;
  }
  const size_t r = ctx->block_size;
  // Unread bytes of the last squeezed block sit at the end of buf.
  if (ctx->buf_load != 0) {
    const size_t n = len < ctx->buf_load ? len : ctx->buf_load;
    std::memcpy(out, ctx->buf + r - ctx->buf_load, n);
    ctx->buf_load -= n;
    out += n;
    len -= n;
    if (len == 0) {
      return 1;
    }
  }
  if (len > r) {
    const size_t whole = len - len % r;
    Keccak1600_Squeeze(ctx->A, out, whole, r, ctx->state);
    ctx->state = KECCAK1600_STATE_SQUEEZE;
    out += whole;
    len -= whole;
  }
  if (len != 0) {
    Keccak1600_Squeeze(ctx->A, ctx->buf, r, r, ctx->state);
    ctx->state = KECCAK1600_STATE_SQUEEZE;
    std::memcpy(out, ctx->buf, len);
    ctx->buf_load = r - len;
  }
  return 1;
}

uint8_t* SHAKE256(const uint8_t* data, size_t len, uint8_t* out, size_t out_len) {
  KECCAK1600_CTX ctx;
  const bool ok =
      SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE) && SHAKE_Absorb(&ctx, data, len) && SHAKE_Final(out, &ctx, out_len);
  // The context holds state derived from the input, so it is wiped on success and on failure
  // alike.
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return ok ? out : nullptr;
}

int SHAKE128_Init_x4(uint64_t ctx[4 * 25]) {
  std::memset(ctx, 0, 4 * 25 * sizeof(uint64_t));
  return 1;
}

// The padding goes in with the data, so each message must be complete in this one call, and all
// four share one length.
int SHAKE128_Absorb_once_x4(uint64_t ctx[4 * 25], const void* data0, const void* data1, const void* data2,
                            const void* data3, size_t len) {
  Keccak1600_Absorb_once_x4(ctx, static_cast<const uint8_t*>(data0), static_cast<const uint8_t*>(data1),
                            static_cast<const uint8_t*>(data2), static_cast<const uint8_t*>(data3), len,
                            SHAKE128_BLOCKSIZE, SHAKE_PAD_CHAR);
  return 1;
}

// Each output needs room for blocks * SHAKE128_BLOCKSIZE bytes.
int SHAKE128_Squeezeblocks_x4(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3, uint64_t ctx[4 * 25],
                              size_t blocks) {
  Keccak1600_Squeezeblocks_x4(ctx, out0, out1, out2, out3, blocks, SHAKE128_BLOCKSIZE);
  return 1;
}
