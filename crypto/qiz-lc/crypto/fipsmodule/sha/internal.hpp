// Back ends of the SHA-1, SHA-256 and SHA-512 compression functions and of
// the Keccak-f[1600] permutation, with the dispatchers that choose among them
// from OPENSSL_armcap at every call. Every back end of one operation gives
// the same result; the portable ones serve every machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::sha {

// The SHA-512 family's final: writes the md_len bytes the state was set up
// for, whatever the variant; 0 for a null out, after padding all the same.
int sha512_final_impl(std::uint8_t* out, SHA512_CTX* sha);

// SHA3_Init with the output size fixed, in the shape of the other hashes'
// Init functions.
template <std::size_t kBits>
int sha3_init(KECCAK1600_CTX* ctx) {
  return SHA3_Init(ctx, kBits);
}

// Compression of `blocks` (>= 1) whole blocks into the chaining words, which
// are in native order; data may have any alignment.
void sha1_block_data_order(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
void sha256_block_data_order(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sha512_block_data_order(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks);

void sha1_block_data_order_nohw(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
void sha256_block_data_order_nohw(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sha512_block_data_order_nohw(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks);

#if defined(__aarch64__)
// With the Armv8 SHA-1, SHA-256 and SHA-512 instructions.
void sha1_block_data_order_hw(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);
void sha256_block_data_order_hw(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sha512_block_data_order_hw(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks);
#endif

// Keccak-f[1600] of FIPS 202 on 25 little-endian lanes, lane (x, y) at
// index x + 5y.
inline constexpr int kKeccakRounds = 24;

void keccak_f1600(std::uint64_t state[25]);
// Four independent states, one after another.
void keccak_f1600_x4(std::uint64_t states[4 * 25]);

// Textbook rounds.
void keccak_f1600_plain(std::uint64_t state[25]);
// Rotations deferred and folded into the next operation that reads a lane,
// for cores whose logical instructions take a rotated operand.
void keccak_f1600_tuned(std::uint64_t state[25], const std::uint64_t round_constants[kKeccakRounds]);
#if defined(__aarch64__)
// States 0 and 1 in Advanced SIMD registers, interleaved with states 2 and 3
// in the tuned scalar rounds.
void keccak_f1600_x4_hybrid(std::uint64_t states[4 * 25], const std::uint64_t round_constants[kKeccakRounds]);
#endif

}  // namespace qiz::lc::sha
