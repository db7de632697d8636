// Keccak-256 as defined before FIPS 202: the SHA3-256 sponge with the
// original multi-rate padding (first byte 0x01 instead of 0x06).
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

int Keccak256_Init(KECCAK1600_CTX* ctx) {
  if (ctx == nullptr) {
    return 0;
  }
  FIPS202_Reset(ctx);
  ctx->block_size = KECCAK256_BLOCKSIZE;
  ctx->md_size = 32;
  ctx->pad = KECCAK_PAD_CHAR;
  return 1;
}

int Keccak256_Update(KECCAK1600_CTX* ctx, const void* data, size_t len) {
  // A context that was never initialised has no rate.
  if (ctx != nullptr && len != 0 && ctx->block_size == 0) {
    return 0;
  }
  return SHA3_Update(ctx, data, len);
}

// The padding byte set at initialisation is the only difference from SHA-3.
int Keccak256_Final(uint8_t out[32], KECCAK1600_CTX* ctx) { return SHA3_Final(out, ctx); }
