// Noise polynomials: PRF = SHAKE256 four streams at a time, then FIPS 203's
// centred binomial distribution, without branches on the (secret) bytes.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mlkem {

// The lanes share one state array, so they must agree on in_len and out_len. Whole blocks go
// straight to the outputs and a partial last block goes through tail. At the 136-byte rate, a
// 128-byte output has whole = 0 and rest = 128, while a 192-byte output is one whole block plus 56
// bytes.
int mlkem_prf_x4(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                 const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3,
                 std::size_t in_len, std::size_t out_len) {
  constexpr std::size_t kRate = SHAKE256_BLOCKSIZE;
  std::uint64_t state[4 * 25] = {};
  Keccak1600_Absorb_once_x4(state, in0, in1, in2, in3, in_len, kRate, SHAKE_PAD_CHAR);
  const std::size_t whole = out_len / kRate;
  Keccak1600_Squeezeblocks_x4(state, out0, out1, out2, out3, whole, kRate);
  const std::size_t rest = out_len % kRate;
  std::uint8_t tail[4][kRate];
  // A squeeze writes full blocks, so writing the last one directly would run past an output whose
  // length is not a multiple of the rate. Only the first rest bytes are copied.
  if (rest != 0) {
    Keccak1600_Squeezeblocks_x4(state, tail[0], tail[1], tail[2], tail[3], 1, kRate);
    std::uint8_t* const out[4] = {out0, out1, out2, out3};
    for (int i = 0; i < 4; ++i) {
      std::memcpy(out[i] + whole * kRate, tail[i], rest);
    }
  }
  OPENSSL_cleanse(tail, sizeof tail);
  OPENSSL_cleanse(state, sizeof state);
  return 1;
}

void mlkem_sample_cbd2_x4(Poly* p0, Poly* p1, Poly* p2, Poly* p3, const std::uint8_t sigma[32], std::uint8_t n0,
                          std::uint8_t n1, std::uint8_t n2, std::uint8_t n3) {
  constexpr std::size_t kNoiseBytes = 128;
  std::uint8_t in[4][kSeedSlotBytes];
  const std::uint8_t nonces[4] = {n0, n1, n2, n3};
  // Only 33 bytes of each 64-byte slot are absorbed, so the bytes after the nonce can stay unset.
  for (int i = 0; i < 4; ++i) {
    std::memcpy(in[i], sigma, 32);
    in[i][32] = nonces[i];
  }
  std::uint8_t noise[4][kNoiseBytes];
  mlkem_prf_x4(noise[0], noise[1], noise[2], noise[3], in[0], in[1], in[2], in[3], 33, kNoiseBytes);
  Poly* const out[4] = {p0, p1, p2, p3};
  for (int i = 0; i < 4; ++i) {
    // A null lane is still squeezed with the others and its noise dropped, so a caller with three
    // polynomials has only to supply a spare nonce.
    if (out[i] != nullptr) {
      mlkem_poly_cbd2(out[i], noise[i]);
    }
  }
  OPENSSL_cleanse(noise, sizeof noise);
  OPENSSL_cleanse(in, sizeof in);
}

// Per 32-bit word: pairs of bit counts, 8 coefficients.
void mlkem_poly_cbd2(Poly* r, const std::uint8_t buf[128]) {
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = load_le<std::uint32_t>(buf + 4 * i);
    // Adds the two bits of each 2-bit field; the sum is at most 2, so nothing carries into the
    // next field. A low nibble of 0111 becomes 0110, the counts 2 and 1, and the coefficient is 2
    // - 1 = 1.
    const std::uint32_t a = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int j = 0; j < 8; ++j) {
      r->coeffs[8 * i + j] = static_cast<std::int16_t>(static_cast<int>((a >> 4 * j) & 3) -
                                                       static_cast<int>((a >> (4 * j + 2)) & 3));
    }
  }
}

// Per 24-bit group: triples of bit counts, 4 coefficients.
void mlkem_poly_cbd3(Poly* r, const std::uint8_t buf[192]) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint32_t t = buf[3 * i] | std::uint32_t{buf[3 * i + 1]} << 8 | std::uint32_t{buf[3 * i + 2]} << 16;
    // The mask keeps every third bit, so each 3-bit field counts to at most 3 without a carry. The
    // low six bits 001111 give the counts 3 and 1, hence the coefficient 2; the range is [-3, 3].
    const std::uint32_t a = (t & 0x249249) + ((t >> 1) & 0x249249) + ((t >> 2) & 0x249249);
    for (int j = 0; j < 4; ++j) {
      r->coeffs[4 * i + j] = static_cast<std::int16_t>(static_cast<int>((a >> 6 * j) & 7) -
                                                       static_cast<int>((a >> (6 * j + 3)) & 7));
    }
  }
}

}  // namespace qiz::lc::mlkem
