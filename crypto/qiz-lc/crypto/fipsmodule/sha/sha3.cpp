// The buffered Keccak sponge and SHA-3 on it (FIPS 202).
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

#include <cstring>

#include <qiz-lc/mem.h>

// Buffers input for the Keccak sponge and builds SHA-3 on top. Updates absorb full blocks straight
// from the input and keep the tail in buf; final pads that tail, absorbs it and squeezes the
// digest. Reset clears the lanes, fill count and phase but not the rate, output length or pad
// byte, which SHA3_Init sets.
void FIPS202_Reset(KECCAK1600_CTX* ctx) {
  std::memset(ctx->A, 0, sizeof ctx->A);
  ctx->buf_load = 0;
  ctx->state = KECCAK1600_STATE_ABSORB;
}

int FIPS202_Update(KECCAK1600_CTX* ctx, const void* data, size_t len) {
  if (ctx->state != KECCAK1600_STATE_ABSORB) {
    return 0;
  }
  if (len == 0) {
    return 1;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  const size_t r = ctx->block_size;
  if (ctx->buf_load != 0) {
    const size_t room = r - ctx->buf_load;
    // An exactly filled block is absorbed at once, so buf_load stays below r and finalizing has
    // room for the pad byte. With r = 136, 100 bytes pending and len = 50, 36 bytes complete the
    // block and 14 are buffered afterwards.
    if (len < room) {
      std::memcpy(ctx->buf + ctx->buf_load, in, len);
      ctx->buf_load += len;
      return 1;
    }
    std::memcpy(ctx->buf + ctx->buf_load, in, room);
    Keccak1600_Absorb(ctx->A, ctx->buf, r, r);
    ctx->buf_load = 0;
    in += room;
    len -= room;
  }
  const size_t rest = Keccak1600_Absorb(ctx->A, in, len, r);
  if (rest != 0) {
    std::memcpy(ctx->buf, in + len - rest, rest);
    ctx->buf_load = rest;
  }
  return 1;
}

int FIPS202_Finalize(KECCAK1600_CTX* ctx) {
  if (ctx->state != KECCAK1600_STATE_ABSORB) {
    return 0;
  }
  const size_t r = ctx->block_size;
  std::memset(ctx->buf + ctx->buf_load, 0, r - ctx->buf_load);
  ctx->buf[ctx->buf_load] = ctx->pad;
  // OR is needed because both pad marks can share a byte: with r - 1 bytes pending, SHA-3's 0x06
  // becomes 0x86.
  ctx->buf[r - 1] |= 0x80;
  Keccak1600_Absorb(ctx->A, ctx->buf, r, r);
  ctx->buf_load = 0;
  return 1;
}

int SHA3_Init(KECCAK1600_CTX* ctx, size_t bits) {
  if (ctx == nullptr || (bits != 224 && bits != 256 && bits != 384 && bits != 512)) {
    return 0;
  }
  FIPS202_Reset(ctx);
  // The capacity is twice the digest size: 256 bits gives (1600 - 512) / 8 = 136 bytes of rate.
  ctx->block_size = (1600 - 2 * bits) / 8;
  ctx->md_size = bits / 8;
  ctx->pad = SHA3_PAD_CHAR;
  return 1;
}

int SHA3_Update(KECCAK1600_CTX* ctx, const void* data, size_t len) {
  if (ctx == nullptr || (data == nullptr && len != 0)) {
    return 0;
  }
  return len == 0 ? 1 : FIPS202_Update(ctx, data, len);
}

int SHA3_Final(uint8_t* out, KECCAK1600_CTX* ctx) {
  if (out == nullptr || ctx == nullptr) {
    return 0;
  }
  if (ctx->md_size == 0) {
    return 1;
  }
  if (!FIPS202_Finalize(ctx)) {
    return 0;
  }
  // The state is still ABSORB, which is 0, so squeezing starts without another permutation;
  // absorbing the padded block already ran one. Setting FINAL afterwards makes further updates and
  // finals fail.
  Keccak1600_Squeeze(ctx->A, out, ctx->md_size, ctx->block_size, ctx->state);
  ctx->state = KECCAK1600_STATE_FINAL;
  return 1;
}

namespace {

uint8_t* sha3_one_shot(size_t bits, const uint8_t* data, size_t len, uint8_t* out) {
  KECCAK1600_CTX ctx;
  const bool ok = SHA3_Init(&ctx, bits) && SHA3_Update(&ctx, data, len) && SHA3_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return ok ? out : nullptr;
}

}  // namespace

uint8_t* SHA3_256(const uint8_t* data, size_t len, uint8_t out[32]) { return sha3_one_shot(256, data, len, out); }

uint8_t* SHA3_512(const uint8_t* data, size_t len, uint8_t out[64]) { return sha3_one_shot(512, data, len, out); }
