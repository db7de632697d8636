// The Keccak sponge of FIPS 202 and what runs on it: SHA-3, SHAKE and the
// pre-standard Keccak-256. Functions return 1 on success and 0 on refusal;
// none pushes an error.
#pragma once

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// The largest rate, SHAKE128's.
#define SHA3_MAX_BLOCKSIZE 168

#define SHA3_PAD_CHAR 0x06
#define SHAKE_PAD_CHAR 0x1f
#define KECCAK_PAD_CHAR 0x01

#define SHAKE128_BLOCKSIZE 168
#define SHAKE256_BLOCKSIZE 136
#define KECCAK256_BLOCKSIZE 136

enum {
  KECCAK1600_STATE_ABSORB = 0,
  KECCAK1600_STATE_SQUEEZE = 1,  // SHAKE_Squeeze has produced output
  KECCAK1600_STATE_FINAL = 2,
};

typedef struct keccak_ctx_st {
  uint64_t A[25];     // lanes little-endian, lane (x, y) at x + 5y
  size_t block_size;  // the rate in bytes
  size_t md_size;     // output length in bytes
  // Absorbing: bytes pending in buf. Squeezing: unread bytes at the end of
  // the last block squeezed into buf.
  size_t buf_load;
  uint8_t buf[SHA3_MAX_BLOCKSIZE];
  uint8_t pad;    // domain byte: SHA3_PAD_CHAR, SHAKE_PAD_CHAR or KECCAK_PAD_CHAR
  uint8_t state;  // KECCAK1600_STATE_*
} KECCAK1600_CTX;

// Sponge steps on bare lanes. The rate r is a non-zero multiple of 8 below
// 200 (the process aborts otherwise).
// XORs whole r-byte blocks in, permuting after each; returns the bytes left.
size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t *data, size_t len, size_t r) QIZ_LC_SYMBOL(Keccak1600_Absorb);
// Extracts len bytes r at a time, permuting between blocks (and first, when
// padded is non-zero: output was taken before) but not after the last.
void Keccak1600_Squeeze(uint64_t A[25], uint8_t *out, size_t len, size_t r, int padded)
    QIZ_LC_SYMBOL(Keccak1600_Squeeze);
// len is a multiple of 8, at most 200.
void KeccakF1600_XORBytes(uint64_t A[25], const uint8_t *data, size_t len) QIZ_LC_SYMBOL(KeccakF1600_XORBytes);
// len is at most 200.
void KeccakF1600_ExtractBytes(uint64_t A[25], uint8_t *out, size_t len) QIZ_LC_SYMBOL(KeccakF1600_ExtractBytes);

// Four independent sponges over four consecutive states (zeroed by the
// caller), r at most 168: absorbs the four equal-length inputs with the pad
// byte and the final bit, leaving the last block unpermuted.
void Keccak1600_Absorb_once_x4(uint64_t A[4 * 25], const uint8_t *in0, const uint8_t *in1, const uint8_t *in2,
                               const uint8_t *in3, size_t len, size_t r, uint8_t pad)
    QIZ_LC_SYMBOL(Keccak1600_Absorb_once_x4);
// Per block: permutes the four states, then copies r bytes of each out.
void Keccak1600_Squeezeblocks_x4(uint64_t A[4 * 25], uint8_t *out0, uint8_t *out1, uint8_t *out2, uint8_t *out3,
                                 size_t blocks, size_t r) QIZ_LC_SYMBOL(Keccak1600_Squeezeblocks_x4);

// The buffered sponge. Update and Finalize are refused once the context has
// left the absorbing phase.
void FIPS202_Reset(KECCAK1600_CTX *ctx) QIZ_LC_SYMBOL(FIPS202_Reset);
int FIPS202_Update(KECCAK1600_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(FIPS202_Update);
// Pads the pending bytes to a full block and absorbs it.
int FIPS202_Finalize(KECCAK1600_CTX *ctx) QIZ_LC_SYMBOL(FIPS202_Finalize);

// bits is 224, 256, 384 or 512.
int SHA3_Init(KECCAK1600_CTX *ctx, size_t bits) QIZ_LC_SYMBOL(SHA3_Init);
int SHA3_Update(KECCAK1600_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(SHA3_Update);
int SHA3_Final(uint8_t *out, KECCAK1600_CTX *ctx) QIZ_LC_SYMBOL(SHA3_Final);
// Return out, or null on failure; the stack context is wiped.
uint8_t *SHA3_256(const uint8_t *data, size_t len, uint8_t out[32]) QIZ_LC_SYMBOL(SHA3_256);
uint8_t *SHA3_512(const uint8_t *data, size_t len, uint8_t out[64]) QIZ_LC_SYMBOL(SHA3_512);

// block_size is SHAKE128_BLOCKSIZE or SHAKE256_BLOCKSIZE.
int SHAKE_Init(KECCAK1600_CTX *ctx, size_t block_size) QIZ_LC_SYMBOL(SHAKE_Init);
int SHAKE_Absorb(KECCAK1600_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(SHAKE_Absorb);
// Pads and writes len bytes; the context is then finished.
int SHAKE_Final(uint8_t *out, KECCAK1600_CTX *ctx, size_t len) QIZ_LC_SYMBOL(SHAKE_Final);
// Incremental output: any split of the output into calls gives the same
// bytes as one call. Refused after SHAKE_Final.
int SHAKE_Squeeze(uint8_t *out, KECCAK1600_CTX *ctx, size_t len) QIZ_LC_SYMBOL(SHAKE_Squeeze);
uint8_t *SHAKE256(const uint8_t *data, size_t len, uint8_t *out, size_t out_len) QIZ_LC_SYMBOL(SHAKE256);

// Four SHAKE128 streams side by side over a four-lane state (four
// consecutive 25-lane states). Each returns 1.
// Zeroes all four states.
int SHAKE128_Init_x4(uint64_t ctx[4 * 25]) QIZ_LC_SYMBOL(SHAKE128_Init_x4);
// Absorbs and pads four inputs of the same length; nothing more can be
// absorbed afterwards.
int SHAKE128_Absorb_once_x4(uint64_t ctx[4 * 25], const void *data0, const void *data1, const void *data2,
                            const void *data3, size_t len) QIZ_LC_SYMBOL(SHAKE128_Absorb_once_x4);
// Writes the next `blocks` whole 168-byte blocks of each stream.
int SHAKE128_Squeezeblocks_x4(uint8_t *out0, uint8_t *out1, uint8_t *out2, uint8_t *out3, uint64_t ctx[4 * 25],
                              size_t blocks) QIZ_LC_SYMBOL(SHAKE128_Squeezeblocks_x4);

// Keccak with rate 136, 32 bytes of output and the original padding byte.
int Keccak256_Init(KECCAK1600_CTX *ctx) QIZ_LC_SYMBOL(Keccak256_Init);
int Keccak256_Update(KECCAK1600_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(Keccak256_Update);
int Keccak256_Final(uint8_t out[32], KECCAK1600_CTX *ctx) QIZ_LC_SYMBOL(Keccak256_Final);

QIZ_LC_END_DECLS
